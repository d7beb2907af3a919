#include "app/services/method_channel.h"

#include <coroutine>
#include <exception>
#include <optional>

#include <QMetaObject>
#include <QPointer>

namespace zelk::app {

// What the two ends share. Deliveries are posted to this object, which lives as long as either
// end, so a call already on its way still arrives when the calling end is dropped meanwhile.
struct MethodChannel::Link : QObject {
    QPointer<MethodChannel> ends[2];
};

namespace {

// Resumes the awaiting coroutine from the answer's own turn of the event loop.
struct ReplyAwaiter {
    MethodChannel& channel;
    QString method;
    QVariant arguments;
    std::optional<MethodResult> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        channel.send(method, arguments, [this, waiting](const MethodResult& r) {
            result = r;
            waiting.resume();
        });
    }
    MethodResult await_resume() { return std::move(*result); }
};

QString variantText(const QVariant& v) { return v.isNull() ? QStringLiteral("null") : v.toString(); }

}  // namespace

MethodResult MethodResult::success(QVariant value) {
    MethodResult r;
    r._value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QVariant details) {
    MethodResult r;
    r._kind = Kind::error;
    r._code = std::move(code);
    r._message = std::move(message);
    r._details = std::move(details);
    return r;
}

MethodResult MethodResult::notImplemented() {
    MethodResult r;
    r._kind = Kind::notImplemented;
    return r;
}

MethodResult MethodResult::noHandler() {
    MethodResult r;
    r._kind = Kind::noHandler;
    return r;
}

QString MethodResult::describe(const QString& method) const {
    switch (_kind) {
    case Kind::success: return QStringLiteral("success: %1").arg(variantText(_value));
    case Kind::error:
        return _details.isNull() ? QStringLiteral("%1: %2").arg(_code, _message)
                                 : QStringLiteral("%1: %2 (%3)").arg(_code, _message, variantText(_details));
    case Kind::notImplemented: return QStringLiteral("method %1 is not implemented").arg(method);
    case Kind::noHandler: return QStringLiteral("no handler for method %1 on the other end").arg(method);
    }
    return {};
}

MethodError::MethodError(QString code, QString message, QVariant details)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details)) {}

std::pair<std::shared_ptr<MethodChannel>, std::shared_ptr<MethodChannel>> MethodChannel::makePair(const QString& name) {
    auto link = std::make_shared<Link>();
    std::shared_ptr<MethodChannel> first(new MethodChannel(name, link, 0));
    std::shared_ptr<MethodChannel> second(new MethodChannel(name, link, 1));
    link->ends[0] = first.get();
    link->ends[1] = second.get();
    return {std::move(first), std::move(second)};
}

MethodChannel::MethodChannel(QString name, std::shared_ptr<Link> link, int side)
    : _name(std::move(name)), _link(std::move(link)), _side(side) {}

MethodChannel::~MethodChannel() = default;

void MethodChannel::setMethodCallHandler(Handler handler) { _handler = std::move(handler); }

MethodResult MethodChannel::_dispatch(const MethodCall& call) const {
    // A copy: the handler may replace itself while it runs.
    const Handler handler = _handler;
    if (!handler) return MethodResult::noHandler();
    try {
        return handler(call);
    } catch (const MethodError& e) {
        return MethodResult::error(e.code(), e.message(), e.details());
    } catch (const std::exception& e) {
        return MethodResult::error(QStringLiteral("error"), QString::fromUtf8(e.what()));
    } catch (...) {
        return MethodResult::error(QStringLiteral("error"), QStringLiteral("unknown exception"));
    }
}

void MethodChannel::send(const QString& method, const QVariant& arguments, ReplyHandler onReply) {
    const std::shared_ptr<Link> link = _link;
    const int peerSide = 1 - _side;
    MethodCall call{method, arguments};
    QMetaObject::invokeMethod(
        link.get(),
        [link, peerSide, call = std::move(call), onReply = std::move(onReply)] {
            const MethodChannel* peer = link->ends[peerSide];
            MethodResult result = peer ? peer->_dispatch(call) : MethodResult::noHandler();
            if (!onReply) return;
            QMetaObject::invokeMethod(
                link.get(), [link, onReply, result = std::move(result)] { onReply(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

QCoro::Task<MethodResult> MethodChannel::invoke(QString method, QVariant arguments) {
    ReplyAwaiter answer{*this, std::move(method), std::move(arguments), std::nullopt};
    co_return co_await answer;
}

}  // namespace zelk::app
