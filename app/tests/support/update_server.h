#pragma once
// A loopback HTTPS update server for the app's tests: the updater's own test server
// (update_server.py) with its throwaway CA, serving a folder. While the object lives,
// SSL_CERT_FILE names that CA, so the app's outside requests and an updater it starts trust it.

#include <string>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace zelk::app::test {

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    int port() const { return _port; }
    // "https://localhost:<port>" followed by path.
    QString url(const QString& path) const;
    // Serves bytes at path ("/updates/...") from now on.
    void publish(const QString& path, const QByteArray& bytes) const;
    void remove(const QString& path) const;
    // Request targets (path and query) in the order they arrived.
    std::vector<std::string> requests() const;
    QString caFile() const;

private:
    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
    QByteArray _oldCertFile;
    bool _hadCertFile = false;
};

}  // namespace zelk::app::test
