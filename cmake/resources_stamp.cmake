# Writes the C++ source that says when the carried files were built into
# the program: their Last-Modified.
#   cmake -DOUTPUT=<file.cpp> -P resources_stamp.cmake
# The source defines qm_resources_built, seconds since 1970 (UTC). It is
# written again whenever a carried file changes, so a program whose script
# or style sheet differs from an earlier one's never says an earlier date,
# and browsers that revalidate by date alone get the new bytes. When
# SOURCE_DATE_EPOCH is set, string(TIMESTAMP) takes that time instead of the
# clock, so that a reproducible build gives the same bytes.
string(TIMESTAMP seconds "%s" UTC)
file(WRITE "${OUTPUT}"
  "// Generated at build time; do not edit.\n"
  "#include <cstdint>\n\n"
  "extern const int64_t qm_resources_built;\n"
  "const int64_t qm_resources_built = ${seconds};\n")
