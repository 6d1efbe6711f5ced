# The second program's media.js: the carried script and one line more, which
# says which program sent it. The browser test's upgrade step serves a page
# from the first program, replaces it with the second, and looks for it.
#   cmake -DINPUT=<media.js> -DOUTPUT=<file> -P second_media.cmake
configure_file("${INPUT}" "${OUTPUT}" COPYONLY)
file(APPEND "${OUTPUT}" "\nwindow.qm_media_build = \"second\";\n")
