/*
 * In-memory preference and secure stores for tests. Each operation first counts itself in faults
 * and then throws if told to fail, so counts rise even for failed calls, and a failing call leaves
 * values unchanged.
 */
#include "app/tests/support/memory_stores.h"

namespace zelk::app::test {

QVariant MemoryPreferenceStore::readValue(const QString& key) {
    ++faults.reads;
    if (faults.failReads) throw StoreError("preference store read failed (test)");
    const auto it = values.find(key);
    return it == values.end() ? QVariant() : it->second;
}

void MemoryPreferenceStore::writeValue(const QString& key, QVariant value) {
    ++faults.writes;
    if (faults.failWrites) throw StoreError("preference store write failed (test)");
    // An invalid QVariant means removal; remove() passes one, so it counts as a write and fails
    // when writes fail.
    if (value.isValid()) {
        values[key] = std::move(value);
    } else {
        values.erase(key);
    }
}

std::optional<QString> MemoryPreferenceStore::getString(const QString& key) {
    const QVariant v = readValue(key);
    // No conversion between types: a bool stored under a key read with getString gives nullopt,
    // not "true".
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<bool> MemoryPreferenceStore::getBool(const QString& key) {
    const QVariant v = readValue(key);
    if (v.typeId() != QMetaType::Bool) return std::nullopt;
    return v.toBool();
}

std::optional<QStringList> MemoryPreferenceStore::getStringList(const QString& key) {
    const QVariant v = readValue(key);
    if (v.typeId() != QMetaType::QStringList) return std::nullopt;
    return v.toStringList();
}

void MemoryPreferenceStore::setString(const QString& key, const QString& value) { writeValue(key, value); }
void MemoryPreferenceStore::setBool(const QString& key, bool value) { writeValue(key, value); }
void MemoryPreferenceStore::setStringList(const QString& key, const QStringList& value) { writeValue(key, value); }
void MemoryPreferenceStore::remove(const QString& key) { writeValue(key, QVariant()); }

std::optional<QString> MemorySecureStore::read(const QString& key) {
    ++faults.reads;
    if (faults.failReads) throw StoreError("secure store read failed (test)");
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

void MemorySecureStore::write(const QString& key, const QString& value) {
    ++faults.writes;
    if (faults.failWrites) throw StoreError("secure store write failed (test)");
    values[key] = value;
}

// Counts as a write and fails with failWrites like write; erasing a missing key does nothing.
void MemorySecureStore::remove(const QString& key) {
    ++faults.writes;
    if (faults.failWrites) throw StoreError("secure store write failed (test)");
    values.erase(key);
}

// Reads values directly, without counting or failing, for checks by the test.
QString MemorySecureStore::at(const QString& key) const {
    const auto it = values.find(key);
    return it == values.end() ? QStringLiteral("<absent>") : it->second;
}

}  // namespace zelk::app::test
