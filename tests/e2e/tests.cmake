# End-to-end tests: each group starts the real server in a temporary folder
# and talks to it with curl, openssl and raw sockets.
foreach(group paths vdirs files listings names https tls clients threads own conditions)
  add_test(NAME e2e.${group}
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_e2e.py
            --server $<TARGET_FILE:quillmere> --group ${group})
  set_tests_properties(e2e.${group} PROPERTIES TIMEOUT 120)
endforeach()

# Slots under pressure: slow, idle and silent clients must not lock others out.
add_test(NAME e2e.pressure
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_pressure.py --server $<TARGET_FILE:quillmere>)
set_tests_properties(e2e.pressure PROPERTIES TIMEOUT 300)
# Attackers that reconnect at once, a minute each, and a burst of 20 000 connections.
add_test(NAME e2e.pressure_reconnecting
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_pressure.py --server $<TARGET_FILE:quillmere> --reconnecting 60)
set_tests_properties(e2e.pressure_reconnecting PROPERTIES TIMEOUT 600)

# Request framing and deadlines: no smuggled requests, bounded heads, bodies and handshakes.
add_test(NAME e2e.framing
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_framing.py --server $<TARGET_FILE:quillmere>)
set_tests_properties(e2e.framing PROPERTIES TIMEOUT 240)
add_test(NAME e2e.ipv6 COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_ipv6.py --server $<TARGET_FILE:quillmere>)
add_test(NAME e2e.newcomer COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_newcomer.py --server $<TARGET_FILE:quillmere>)
add_test(NAME e2e.listing_order COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_listing_order.py --server $<TARGET_FILE:quillmere>)

# What the server keeps to itself: files its account may not open (403 and a
# line), dot names (404 unless allowed; /.well-known/ always served), types.
foreach(group refused dots types)
  add_test(NAME e2e.${group}
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_access.py --server $<TARGET_FILE:quillmere> --group ${group})
  set_tests_properties(e2e.${group} PROPERTIES TIMEOUT 120)
endforeach()

# The operator's command line and messages: help, -t, a port in use, the .ini warnings, the created default.
foreach(group help check port warnings default)
  add_test(NAME e2e.cli_${group}
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_cli.py --server $<TARGET_FILE:quillmere> --group ${group})
  set_tests_properties(e2e.cli_${group} PROPERTIES TIMEOUT 120)
endforeach()
# The access log: one combined line per request, plain and TLS, read by goaccess.
add_test(NAME e2e.access_log
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_access_log.py --server $<TARGET_FILE:quillmere>)
set_tests_properties(e2e.access_log PROPERTIES TIMEOUT 120)
