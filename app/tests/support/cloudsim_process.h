#pragma once
// The built cloudsim program on 127.0.0.1 and a port the system picks, for contract tests of
// the services over real HTTPS. The app trusts its certificate through SSL_CERT_FILE, which
// trustDevelopmentCa() points at the build tree's development CA.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace zelk::app::test {

// Makes this process trust the development CA for outside services (and nothing else).
void trustDevelopmentCa();

class CloudsimProcess {
public:
    // Starts cloudsim with "--port 0" and the given options and waits for its listening line.
    explicit CloudsimProcess(QStringList options = {});
    ~CloudsimProcess();
    CloudsimProcess(const CloudsimProcess&) = delete;
    CloudsimProcess& operator=(const CloudsimProcess&) = delete;

    bool listening() const { return _port != 0; }
    quint16 port() const { return _port; }
    // "https://localhost:<port>"
    QUrl baseUrl() const;
    // What it wrote to standard error so far.
    QString errors();
    void stop();

private:
    QProcess _process;
    quint16 _port = 0;
};

}  // namespace zelk::app::test
