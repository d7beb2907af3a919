#pragma once
// How Windows PowerShell 5.1 lays values out as text: ConvertTo-Json (its own indentation, where
// a nested container is indented from the column of its opening bracket), Format-Table and
// Format-List, and Out-Default at the end of a statement.

#include <string>
#include <vector>

#include "winsim/ps/value.h"

namespace zelk::winsim::ps {

// ConvertTo-Json of the given pipeline input: one value as itself, several as an array, none
// as no output at all.
std::string toJsonText(const Value& v, bool compress);

struct Column {
    std::string header;  // may hold "\n" for a two-line header
    std::string property;
    bool rightAlign = false;
};

// -HideTableHeaders leaves out the header and its dashes (headers false).
std::string formatTable(const std::vector<Value>& objects, const std::vector<Column>& columns, bool headers = true);
std::string formatList(const std::vector<Value>& objects, const std::vector<std::string>& properties);
// The default table columns of an object type, or nothing when the type shows as a list.
std::vector<Column> defaultTableColumns(const Object& o);

// Out-Default: the text a statement's output prints as.
std::string outDefault(const std::vector<Value>& values);

}  // namespace zelk::winsim::ps
