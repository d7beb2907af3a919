#pragma once
// A scriptable stand-in for the core's HTTP API on 127.0.0.1 and a port the system picks. Each
// route answers with a standing reply, after any one-shot replies queued for it; unscripted
// routes answer 404. Every request is recorded. Runs on a thread of its own, so the Qt code
// under test talks to it over real sockets from its event loop.
//
// In its TLS mode it speaks HTTPS with the build tree's development certificate for localhost,
// standing in for an outside service where a test needs a reply cloudsim would not give.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QUrl>

namespace zelk::app::test {

struct FakeReply {
    enum class Kind {
        answer,   // an HTTP response with status and body
        garbage,  // raw bytes that are not HTTP, then close
        close,    // read the request, then close without answering
    };
    Kind kind = Kind::answer;
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};

    static FakeReply json(int status, std::string body);
    static FakeReply garbage(std::string bytes = "this is not HTTP\r\n\r\n");
    static FakeReply closeWithoutAnswer();
    // A redirect to `location` (307 keeps the method and the body).
    static FakeReply redirect(std::string location, int status = 307);
    // The same reply sent only after d (a long d is a core that hangs).
    FakeReply after(std::chrono::milliseconds d) const;
};

// A client's time limit that suits `reply`: a core that hangs meets a limit of a second; any
// other answer has all the time a loaded machine needs.
inline std::chrono::milliseconds limitFor(const FakeReply& reply) {
    return reply.delay > std::chrono::milliseconds(0) ? std::chrono::seconds(1) : std::chrono::seconds(30);
}

// The program whose listener a client must take for the core: this test program for a FakeCore
// (its listener is this process's), the build's zelkvpn-core.exe (ZELK_BIN_DIR) for the real
// cores the tests start.
QString thisProgram();
QString builtCoreProgram();

struct RecordedRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
};

class FakeCore {
public:
    enum class Transport { http, https };

    explicit FakeCore(Transport transport = Transport::http);
    ~FakeCore();
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:<port>", or "https://localhost:<port>" in the TLS mode.
    QUrl baseUrl() const;

    // The reply to every later request of this method and path.
    void on(const std::string& method, const std::string& path, FakeReply reply);
    // A reply used once, before the standing one; several are used in the order given.
    void once(const std::string& method, const std::string& path, FakeReply reply);
    // Closes every new connection as soon as it is accepted, before reading anything.
    void setCloseAfterAccept(bool close);

    std::vector<RecordedRequest> requests() const;
    int count(const std::string& method, const std::string& path) const;
    // Connections accepted so far (closed-at-once ones included).
    int connections() const;
    // HTTP answers written whole so far.
    int answers() const;

    // The server's side, shared with its connections (defined in the source file).
    struct State;

private:
    std::unique_ptr<State> _state;
};

}  // namespace zelk::app::test
