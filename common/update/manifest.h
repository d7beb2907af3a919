#pragma once
// The update manifest: a small JSON object on the update server, signed by a detached ".sig".

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::update {

struct Manifest {
    std::string version;  // compared with the running version
    std::string url;      // the package; must pass the URL rule
    std::string sha256;   // expected SHA-256 of the package, hex
    std::string notes;
    // Only the app reads it: true when the member is the JSON value true, false for any other
    // value (the text "true" included) or none.
    bool mandatory = false;
};

// Reads the members by exact name or else without regard to case, the last of repeated names
// winning; other members are ignored and null leaves a member empty. A member that is not text,
// or a body that is not JSON, fails with the reader's message. Values are kept as written.
Result<Manifest> decodeManifest(std::string_view body);

// Verifies the signature over the body before looking at any member, then decodes it and
// requires a version that is not blank ("manifest missing version").
Result<Manifest> readSignedManifest(std::string_view body, std::string_view signatureBody, std::string_view publicKeyBase64);

}  // namespace zelk::update
