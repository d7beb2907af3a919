# Writes the sample hosts into a header as string literals, so every program built here
# carries them (the core starts from the laptop sample when its host file is missing).
set(_out "#pragma once\n// Generated from winsim/samples/*.json.\n#include <string_view>\nnamespace zelk::winsim {\n")
string(APPEND _out "struct SampleHostText { std::string_view name; std::string_view json; };\n")
string(APPEND _out "inline constexpr SampleHostText kSampleHosts[] = {\n")
string(REPLACE "," ";" _names "${SAMPLES}")
foreach(_name ${_names})
  file(READ ${SAMPLE_DIR}/${_name}.json _json)
  string(APPEND _out "  {\"${_name}\", R\"zelksample(${_json})zelksample\"},\n")
endforeach()
string(APPEND _out "};\n}  // namespace zelk::winsim\n")
file(WRITE ${OUTPUT}.tmp "${_out}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
