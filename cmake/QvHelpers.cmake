# Lets TARGET include the device library's private headers: the library itself and its white-box tests.
function(qv_library_internals target)
  target_compile_definitions(${target} PRIVATE QV_LIBRARY_INTERNAL)
endfunction()

# qv_library_part(NAME SOURCES file... [USES part...] [USES_INTERNALS part...] [LIBS lib...])
# One capability of the device library, a static library of the folder it is declared in. Its headers
# there are public: they are what its users may include, and what the installed library carries. Headers
# in its internal/ folder are its own; NAME_internal lends them to the library's other parts that name it
# in USES_INTERNALS, and to white-box tests. USES names the parts its public headers and code build on.
function(qv_library_part name)
  cmake_parse_arguments(PARSE_ARGV 1 PART "" "" "SOURCES;USES;USES_INTERNALS;LIBS")
  add_library(${name} STATIC ${PART_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  qv_library_internals(${name})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    add_library(${name}_internal INTERFACE)
    target_include_directories(${name}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    target_compile_definitions(${name}_internal INTERFACE QV_LIBRARY_INTERNAL)
    target_link_libraries(${name}_internal INTERFACE ${name})
  endif()
  list(TRANSFORM PART_USES_INTERNALS APPEND _internal)
  target_link_libraries(${name} PUBLIC ${PART_USES} ${PART_LIBS} PRIVATE ${PART_USES_INTERNALS})
  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARY_PARTS ${name})
  set_property(GLOBAL APPEND PROPERTY QV_LIBRARY_HEADERS ${headers})
endfunction()

# One CTest test per gtest case of executable NAME, labelled LABEL, with a time-out; exit status 77
# marks a case skipped. The cases' own code is built unoptimised: it spends its time waiting on the code
# under test and the simulators, which keep their optimisation, and its assertion macros build in about
# half the time that way.
function(_qv_gtest_executable name label)
  target_compile_definitions(${name} PRIVATE
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE qv_test_locks)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 120 SKIP_RETURN_CODE 77)
endfunction()

# qv_add_test(NAME LABEL source...)
# A GoogleTest executable linked with the application and the device library; each test case becomes
# a CTest test carrying LABEL (unit, component, e2e, usb, fuzz) and a time-out.
function(qv_add_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE updater_app qv_test_support GTest::gtest_main GTest::gmock)
  _qv_gtest_executable(${name} ${label})
endfunction()

# qv_add_netns_test(NAME LABEL source...)
# As qv_add_test, for cases that multicast, beacon or discover: the executable's main() (tests/netns)
# runs each CTest case inside a fresh network namespace of its own made by scripts/in-netns (lo up, a
# veth pair with 198.18.0.1/24), and never on this machine's own network. Cases are skipped (exit 77)
# where namespaces cannot be made.
function(qv_add_netns_test name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE updater_app qv_test_support qv_netns_main GTest::gmock)
  _qv_gtest_executable(${name} ${label})
endfunction()

# qv_add_usb_test(NAME source... [NETNS])
# As qv_add_test, for cases on the emulated USB bus, labelled usb: the executable's main() (tests/usb)
# re-executes it under umockdev's preload, so that libusb in a case, and in the children it starts,
# finds the devices the case plugs into a qvsim::SimUsbBus (sim/transport); tests/usb's UsbHost is the
# host's side. With NETNS every case runs inside a private network namespace of the rig first, as
# anything that discovers must. Cases are skipped (exit 77) where USB or namespaces cannot be had.
function(qv_add_usb_test name)
  cmake_parse_arguments(PARSE_ARGV 1 QV_USB "NETNS" "" "")
  add_executable(${name} ${QV_USB_UNPARSED_ARGUMENTS})
  set(main qv_usb_main)
  if(QV_USB_NETNS)
    set(main qv_usb_netns_main)
  endif()
  target_link_libraries(${name} PRIVATE updater_app qv_test_support qv_usb_host qvsim_usb ${main} GTest::gmock)
  _qv_gtest_executable(${name} usb)
endfunction()
