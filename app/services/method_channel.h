#pragma once
// A named two-ended method channel inside one process: the runner holds one end, the app the
// other. A call carries a method name and one argument value and gets exactly one answer:
// success with a value, an error with code, message and details, or "not implemented". Calls
// and answers are delivered through the event loop, never inside the caller, so a handler may
// call back without re-entering the code that called it.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>

namespace zelk::app {

struct MethodCall {
    QString method;
    QVariant arguments;  // null when the call carries none
};

class MethodResult {
public:
    enum class Kind {
        success,
        error,
        notImplemented,
        noHandler,  // nothing listens on the other end (the call was not delivered)
    };

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message = {}, QVariant details = {});
    static MethodResult notImplemented();
    static MethodResult noHandler();

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::success; }
    const QVariant& value() const { return _value; }
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const QVariant& details() const { return _details; }

    // One line for a log: "FAILED: Failed to install tray icon", "not implemented", ...
    QString describe(const QString& method) const;

private:
    Kind _kind = Kind::success;
    QVariant _value;
    QString _code;
    QString _message;
    QVariant _details;
};

// Thrown by a handler to answer with an error of its choice. Any other exception a handler
// throws answers error "error" with the exception's text.
class MethodError : public std::runtime_error {
public:
    MethodError(QString code, QString message, QVariant details = {});
    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const QVariant& details() const { return _details; }

private:
    QString _code;
    QString _message;
    QVariant _details;
};

class MethodChannel : public QObject {
public:
    using Handler = std::function<MethodResult(const MethodCall&)>;
    using ReplyHandler = std::function<void(const MethodResult&)>;

    // Both ends of a new channel.
    static std::pair<std::shared_ptr<MethodChannel>, std::shared_ptr<MethodChannel>> makePair(const QString& name);

    ~MethodChannel() override;

    const QString& name() const { return _name; }

    // The handler of calls from the other end; an empty one removes it. Calls that arrive
    // while none is set are answered noHandler.
    void setMethodCallHandler(Handler handler);
    bool hasMethodCallHandler() const { return static_cast<bool>(_handler); }

    // Sends a call to the other end. onReply (when given) gets the answer on a later turn of
    // the event loop.
    void send(const QString& method, const QVariant& arguments = {}, ReplyHandler onReply = {});
    // The same, awaited. Never throws.
    QCoro::Task<MethodResult> invoke(QString method, QVariant arguments = {});

    struct Link;

private:
    MethodChannel(QString name, std::shared_ptr<Link> link, int side);
    MethodResult _dispatch(const MethodCall& call) const;

    QString _name;
    std::shared_ptr<Link> _link;
    int _side;
    Handler _handler;
};

}  // namespace zelk::app
