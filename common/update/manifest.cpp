#include "common/update/manifest.h"

#include "common/base/strings.h"
#include "common/json/json.h"
#include "common/update/signature.h"

namespace zelk::update {
namespace {

Status readText(const json::Json& obj, std::string_view key, std::string& out) {
    const json::Json* v = json::findMember(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) {
        return Error("json: cannot unmarshal " + std::string(v->type_name()) + " into manifest field " + std::string(key) +
                     " of type string");
    }
    out = v->get<std::string>();
    return {};
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    Manifest m;
    if (doc->is_null()) return m;
    if (!doc->is_object()) {
        return Error("json: cannot unmarshal " + std::string(doc->type_name()) + " into manifest of type object");
    }
    for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url}, std::pair{"sha256", &m.sha256},
                              std::pair{"notes", &m.notes}}) {
        if (auto st = readText(*doc, key, *field); !st) return st.error();
    }
    const json::Json* mandatory = json::findMember(*doc, "mandatory");
    m.mandatory = mandatory && mandatory->is_boolean() && mandatory->get<bool>();
    return m;
}

Result<Manifest> readSignedManifest(std::string_view body, std::string_view signatureBody,
                                    std::string_view publicKeyBase64) {
    if (auto st = verifyManifestSignature(body, signatureBody, publicKeyBase64); !st) return st.error();
    auto m = decodeManifest(body);
    if (!m) return m.error();
    if (trimSpace(m->version).empty()) return Error("manifest missing version");
    return m;
}

}  // namespace zelk::update
