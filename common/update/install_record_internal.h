#pragma once
// What the platform halves of the install record give its shared code.

#include "common/update/folder.h"

namespace zelk::update {

// The record in the record folder, looked at with read access only: missing, held by a running
// update, free (nobody holds it), or unreadable (it cannot be opened at all, a link included).
enum class RecordLook { missing, held, free, unreadable };
RecordLook lookAtRecord(const Folder& recordFolder);

}  // namespace zelk::update
