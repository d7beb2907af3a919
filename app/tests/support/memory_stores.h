#pragma once
// The preference and secure stores in memory, for tests: their contents can be looked at and
// set directly, and every read or write can be made to fail on demand.

#include <map>

#include <QString>
#include <QStringList>
#include <QVariant>

#include "app/services/stores.h"

namespace zelk::app::test {

// What a test can do to a store.
struct StoreFaults {
    bool failReads = false;
    bool failWrites = false;  // set and remove
    int reads = 0;
    int writes = 0;
};

class MemoryPreferenceStore final : public PreferenceStore {
public:
    std::map<QString, QVariant> values;
    StoreFaults faults;

    std::optional<QString> getString(const QString& key) override;
    std::optional<bool> getBool(const QString& key) override;
    std::optional<QStringList> getStringList(const QString& key) override;
    void setString(const QString& key, const QString& value) override;
    void setBool(const QString& key, bool value) override;
    void setStringList(const QString& key, const QStringList& value) override;
    void remove(const QString& key) override;

    bool contains(const QString& key) const { return values.count(key) > 0; }

private:
    QVariant readValue(const QString& key);
    void writeValue(const QString& key, QVariant value);
};

class MemorySecureStore final : public SecureStore {
public:
    std::map<QString, QString> values;
    StoreFaults faults;

    std::optional<QString> read(const QString& key) override;
    void write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

    bool contains(const QString& key) const { return values.count(key) > 0; }
    // The stored text, or "<absent>".
    QString at(const QString& key) const;
};

}  // namespace zelk::app::test
