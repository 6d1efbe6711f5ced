# Browser test: the real server, Debian's chromium driven by playwright-core
# (tests/browser/package.json, installed by scripts/setup.sh with npm ci).
# Screenshots of the listing and the about page at desktop and phone widths
# are left in <build>/browser-artifacts/.
find_program(QM_NODE node)
set(QM_BROWSER_ARTIFACTS ${CMAKE_BINARY_DIR}/browser-artifacts)
if(QM_NODE)
  add_test(NAME browser.listing
    COMMAND ${QM_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/run_browser.mjs
            --server $<TARGET_FILE:quillmere> --artifacts ${QM_BROWSER_ARTIFACTS} --timeout 240)
else()
  add_test(NAME browser.listing
    COMMAND sh -c "echo 'node not found: run scripts/setup.sh'; exit 1")
endif()
set_tests_properties(browser.listing PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")

# The upgrade step: a second program, built from the same code but with a
# media.js one line longer, replaces the first while the browser holds a
# page of it. It links its own media.js and build time ahead of the
# library, whose members for those names are then never pulled in.
set(QM_SECOND_DIR ${CMAKE_BINARY_DIR}/second)
set(QM_SECOND_MEDIA ${QM_SECOND_DIR}/media.js)
add_custom_command(
  OUTPUT ${QM_SECOND_MEDIA}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/content/resources/quillmere/media.js
          -DOUTPUT=${QM_SECOND_MEDIA} -P ${CMAKE_CURRENT_SOURCE_DIR}/browser/second_media.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/content/resources/quillmere/media.js
          ${CMAKE_CURRENT_SOURCE_DIR}/browser/second_media.cmake
  COMMENT "Making the second program's media.js"
  VERBATIM)
add_custom_command(
  OUTPUT ${QM_SECOND_DIR}/qm_res_quillmere_media_js.cpp
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QM_SECOND_MEDIA} -DOUTPUT=${QM_SECOND_DIR}/qm_res_quillmere_media_js.cpp
          -DID=quillmere_media_js -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${QM_SECOND_MEDIA} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  VERBATIM)
# Stamped after the first program's files, so never dated before them.
add_custom_command(
  OUTPUT ${QM_SECOND_DIR}/qm_resources_built.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QM_SECOND_DIR}/qm_resources_built.cpp
          -P ${CMAKE_SOURCE_DIR}/cmake/resources_stamp.cmake
  DEPENDS ${QM_SECOND_MEDIA} ${QM_RESOURCE_STAMP} ${CMAKE_SOURCE_DIR}/cmake/resources_stamp.cmake
  VERBATIM)
add_executable(quillmere_second ${CMAKE_SOURCE_DIR}/core/main.cpp ${QM_SECOND_DIR}/qm_res_quillmere_media_js.cpp
               ${QM_SECOND_DIR}/qm_resources_built.cpp)
target_link_libraries(quillmere_second PRIVATE quillmere_lib)
add_dependencies(quillmere_second quillmere_lib)
set_target_properties(quillmere_second PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_SECOND_DIR})

if(QM_NODE)
  add_test(NAME browser.upgrade
    COMMAND ${QM_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/run_browser.mjs
            --server $<TARGET_FILE:quillmere> --upgrade-to $<TARGET_FILE:quillmere_second>
            --artifacts ${QM_BROWSER_ARTIFACTS} --timeout 120)
else()
  add_test(NAME browser.upgrade
    COMMAND sh -c "echo 'node not found: run scripts/setup.sh'; exit 1")
endif()
set_tests_properties(browser.upgrade PROPERTIES
  TIMEOUT 180
  ENVIRONMENT "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1")
