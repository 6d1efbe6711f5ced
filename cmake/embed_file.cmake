# Writes a C++ source holding one carried file as a byte array.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DID=<identifier> -P embed_file.cmake
# The source defines qm_res_<ID> (the bytes, plus one NUL that is not counted),
# qm_res_<ID>_size and qm_res_<ID>_tag: the file's entity tag, the first 128
# bits of its SHA-256 in lower-case hex between quotes, so that the tag
# changes exactly when the bytes do.
file(READ "${INPUT}" hex HEX)
file(SHA256 "${INPUT}" digest)
string(SUBSTRING "${digest}" 0 32 tag)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 16 bytes a line
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <cstdint>\n\n"
  "extern const uint8_t qm_res_${ID}[];\n"
  "extern const uint32_t qm_res_${ID}_size;\n"
  "extern const char qm_res_${ID}_tag[];\n"
  "alignas(16) const uint8_t qm_res_${ID}[] = {\n  ${bytes}0x00};\n"
  "const uint32_t qm_res_${ID}_size = ${size};\n"
  "const char qm_res_${ID}_tag[] = \"\\\"${tag}\\\"\";\n")
