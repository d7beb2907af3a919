#include "app/tests/support/fake_core.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>

#include <QDir>

namespace zelk::app::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

FakeReply FakeReply::json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FakeReply FakeReply::garbage(std::string bytes) {
    FakeReply r;
    r.kind = Kind::garbage;
    r.body = std::move(bytes);
    return r;
}

FakeReply FakeReply::closeWithoutAnswer() {
    FakeReply r;
    r.kind = Kind::close;
    return r;
}

// The body is empty and the status defaults to 307; the target goes in a Location header.
FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r = json(status, "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// A copy of this reply with the delay set. serve waits out the delay before looking at the kind,
// so close and garbage replies are delayed too.
FakeReply FakeReply::after(std::chrono::milliseconds d) const {
    FakeReply r = *this;
    r.delay = d;
    return r;
}

// Shared by the test thread and the I/O thread: mu guards standing, pending, log,
// closeAfterAccept, connections and answers. port is written before the I/O thread starts.
struct FakeCore::State {
    // The TLS mode; declared first so it outlives the connections that use it.
    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mu;
    std::map<std::string, FakeReply> standing;             // "METHOD path"
    std::map<std::string, std::deque<FakeReply>> pending;  // "METHOD path"
    std::vector<RecordedRequest> log;
    bool closeAfterAccept = false;
    int connections = 0;
    int answers = 0;

    // The request is logged before a reply is chosen, so it counts even when the reply then closes
    // the connection. The key uses the path without the query: after once("GET", "/x", A) and
    // on("GET", "/x", B), requests to "/x?a=1", "/x" and "/x" get A, B and B.
    FakeReply take(const RecordedRequest& req) {
        std::lock_guard lock(mu);
        log.push_back(req);
        const std::string key = req.method + " " + req.path();
        if (auto it = pending.find(key); it != pending.end() && !it->second.empty()) {
            FakeReply r = std::move(it->second.front());
            it->second.pop_front();
            return r;
        }
        // A standing reply is copied, not taken, so it answers every later request.
        if (auto it = standing.find(key); it != standing.end()) return it->second;
        return FakeReply::json(404, "{\"error\":\"not found\"}\n");
    }
};

namespace {

// The state outlives every connection: the destructor stops and joins the I/O thread before the
// state (and with it the io_context and the suspended coroutines) goes away.
template <class Stream>
asio::awaitable<void> serve(FakeCore::State* state, Stream& socket) {
    // Kept across the loop, since one read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [readErr, readN] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
        (void)readN;
        // A read error, a peer that closed included, ends this connection.
        if (readErr) co_return;

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& field : req) {
            std::string name(field.name_string());
            // Names are lowered here so RecordedRequest::headers keys match however the client
            // spelled them.
            for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            rec.headers[name] = std::string(field.value());
        }
        rec.body = req.body();
        const FakeReply reply = state->take(rec);

        // The timer runs on the same io_context and only suspends this coroutine, so other
        // connections are still served during the delay.
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(state->io, reply.delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (reply.kind == FakeReply::Kind::close) co_return;
        if (reply.kind == FakeReply::Kind::garbage) {
            co_await asio::async_write(socket, asio::buffer(reply.body), asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
        res.set(http::field::content_type, reply.contentType);
        // A scripted header of the same name replaces the Content-Type set just above.
        for (const auto& [name, value] : reply.headers) res.set(name, value);
        res.body() = reply.body;
        res.keep_alive(req.keep_alive());
        // Sets Content-Length from the body, which a keep-alive client needs to find where the
        // answer ends.
        res.prepare_payload();
        auto [writeErr, writeN] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
        (void)writeN;
        // answers counts only responses written in full.
        if (!writeErr) {
            std::lock_guard lock(state->mu);
            ++state->answers;
        }
        // On keep-alive the loop reads the next request on the same connection.
        if (writeErr || !res.keep_alive()) co_return;
    }
}

asio::awaitable<void> servePlain(FakeCore::State* state, tcp::socket socket) { co_await serve(state, socket); }

asio::awaitable<void> serveTls(FakeCore::State* state, tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
    auto [err] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake ends the connection before anything is read or recorded.
    if (err) co_return;
    co_await serve(state, stream);
}

asio::awaitable<void> acceptLoop(FakeCore::State* state) {
    for (;;) {
        // Any accept error ends the loop; no further connections are accepted after it.
        auto [err, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (err) co_return;
        bool closeNow;
        {
            std::lock_guard lock(state->mu);
            ++state->connections;
            // Counted before the close check, so connections closed at once are included in
            // connections().
            closeNow = state->closeAfterAccept;
        }
        if (closeNow) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        if (state->tls) {
            asio::co_spawn(state->io, serveTls(state, std::move(socket)), asio::detached);
        } else {
            asio::co_spawn(state->io, servePlain(state, std::move(socket)), asio::detached);
        }
    }
}

}  // namespace

FakeCore::FakeCore(Transport transport) : _state(std::make_unique<State>()) {
    if (transport == Transport::https) {
        _state->tls.emplace(asio::ssl::context::tls_server);
        _state->tls->use_certificate_chain_file(ZELK_DEV_CERT_FILE);
        _state->tls->use_private_key_file(ZELK_DEV_KEY_FILE, asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    _state->acceptor.open(endpoint.protocol());
    _state->acceptor.bind(endpoint);
    _state->acceptor.listen();
    _state->port = _state->acceptor.local_endpoint().port();
    // Spawned before the thread starts so io.run() has work and does not return at once.
    asio::co_spawn(_state->io, acceptLoop(_state.get()), asio::detached);
    _state->thread = std::thread([state = _state.get()] { state->io.run(); });
}

FakeCore::~FakeCore() {
    // Stopping leaves suspended connection coroutines unresumed; their frames go with the
    // io_context when the State is destroyed after the join.
    _state->io.stop();
    _state->thread.join();
}

// Reads the /proc/self/exe link, so this works only where /proc exists, as on Linux.
QString thisProgram() { return QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()); }

QString builtCoreProgram() {
    return QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath(QStringLiteral("zelkvpn-core.exe"));
}

uint16_t FakeCore::port() const { return _state->port; }

QUrl FakeCore::baseUrl() const {
    // The development certificate is for localhost, so the TLS URL names the host rather than the
    // address.
    if (_state->tls) return QUrl(QStringLiteral("https://localhost:%1").arg(port()));
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

void FakeCore::on(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(_state->mu);
    // Replaces any earlier standing reply for this method and path.
    _state->standing[method + " " + path] = std::move(reply);
}

void FakeCore::once(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(_state->mu);
    // Queued behind earlier one-shot replies for the same key; take pops from the front.
    _state->pending[method + " " + path].push_back(std::move(reply));
}

void FakeCore::setCloseAfterAccept(bool close) {
    std::lock_guard lock(_state->mu);
    _state->closeAfterAccept = close;
}

// A copy taken under the lock, so the caller can go through it while the I/O thread keeps logging.
std::vector<RecordedRequest> FakeCore::requests() const {
    std::lock_guard lock(_state->mu);
    return _state->log;
}

int FakeCore::connections() const {
    std::lock_guard lock(_state->mu);
    return _state->connections;
}

int FakeCore::answers() const {
    std::lock_guard lock(_state->mu);
    return _state->answers;
}

// Compares paths without the query, like take does.
int FakeCore::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(_state->mu);
    int n = 0;
    for (const auto& r : _state->log) n += (r.method == method && r.path() == path) ? 1 : 0;
    return n;
}

}  // namespace zelk::app::test
