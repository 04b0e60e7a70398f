# cmake -DSOURCE_DIR=<tree> -DSCRATCH_DIR=<dir> [-DGENERATOR=<name>] -P release_settings_test.cmake
#
# A release build takes only the production service's https URLs and a release key that is
# 32 bytes of base64 and not the lab's; configuring one without them fails before anything
# is built. Every case runs; any failure makes the script fail.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/release_settings.cmake)

macro(fail text)
  message(SEND_ERROR "${text}")  # the script goes on to the next case, and fails at its end
endmacro()

set(api "https://api.example.com")
set(manifest "https://releases.example.com/agent/stable.json")
set(zeros "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")      # 32 zero bytes
set(ones "//////////////////////////////////////////8=")       # 32 bytes 0xff
set(short "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")      # 31 bytes
set(long "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")       # 33 bytes
set(stray_bits "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=")  # bits past the 32nd byte

# Each case: a name, the three values, then the settings the problems must name ("-": none).
set(cases
  "production values|${api}|${manifest}|${zeros}|-"
  "a base path, a port, a manifest below a folder, another key|https://api.example.com:8443/v1|https://cdn.example.com:8443/parlox/agent/stable.json|${ones}|-"
  "nothing given|||| PARLOX_API_URL PARLOX_RELEASE_URL PARLOX_RELEASE_KEY"
  "the lab's values|${PARLOX_LAB_API_URL}|${PARLOX_LAB_RELEASE_URL}|${PARLOX_LAB_RELEASE_KEY}| PARLOX_API_URL PARLOX_RELEASE_URL PARLOX_RELEASE_KEY"
  "the lab's key with production URLs|${api}|${manifest}|${PARLOX_LAB_RELEASE_KEY}|PARLOX_RELEASE_KEY"
  "API over http|http://api.example.com|${manifest}|${zeros}|PARLOX_API_URL"
  "API without a host|https://|${manifest}|${zeros}|PARLOX_API_URL"
  "release endpoint over http|${api}|http://releases.example.com/agent/stable.json|${zeros}|PARLOX_RELEASE_URL"
  "release endpoint at another path|${api}|https://releases.example.com/stable.json|${zeros}|PARLOX_RELEASE_URL"
  "release endpoint with a query|${api}|${manifest}?channel=beta|${zeros}|PARLOX_RELEASE_URL"
  "key of 31 bytes|${api}|${manifest}|${short}|PARLOX_RELEASE_KEY"
  "key of 33 bytes|${api}|${manifest}|${long}|PARLOX_RELEASE_KEY"
  "key with stray bits|${api}|${manifest}|${stray_bits}|PARLOX_RELEASE_KEY"
  "key in URL-safe base64|${api}|${manifest}|__________________________________________8=|PARLOX_RELEASE_KEY"
)

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 api_url)
  list(GET fields 2 release_url)
  list(GET fields 3 release_key)
  list(GET fields 4 want)
  string(STRIP "${want}" want)
  parlox_release_settings_problems(problems "${api_url}" "${release_url}" "${release_key}")
  set(named)
  foreach(setting PARLOX_API_URL PARLOX_RELEASE_URL PARLOX_RELEASE_KEY)
    foreach(problem IN LISTS problems)
      if(problem MATCHES "^${setting} ")
        list(APPEND named ${setting})
        break()
      endif()
    endforeach()
  endforeach()
  list(JOIN named " " named)
  if(want STREQUAL "-")
    set(want "")
  endif()
  if(NOT named STREQUAL want)
    fail("${name}: the problems name \"${named}\", want \"${want}\": ${problems}")
  endif()
endforeach()

# The option wired to the check: a release configure without the production values, and one
# given the lab's key, stop before the project is even set up (no compiler is looked for).
# Each case: a name, the phrases the error must hold (","), the configure's arguments (" ").
if(NOT GENERATOR)
  set(GENERATOR Ninja)
endif()
set(configures
  "nothing given|PARLOX_API_URL must be,PARLOX_RELEASE_URL must be,PARLOX_RELEASE_KEY must be|-DPARLOX_RELEASE=ON"
  "the lab's key|PARLOX_RELEASE_KEY is the lab's key|-DPARLOX_RELEASE=ON -DPARLOX_API_URL=${api} -DPARLOX_RELEASE_URL=${manifest} -DPARLOX_RELEASE_KEY=${PARLOX_LAB_RELEASE_KEY}"
)
foreach(configure IN LISTS configures)
  string(REPLACE "|" ";" fields "${configure}")
  list(GET fields 0 name)
  list(GET fields 1 phrases)
  list(GET fields 2 args)
  separate_arguments(args UNIX_COMMAND "${args}")
  file(REMOVE_RECURSE ${SCRATCH_DIR})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G ${GENERATOR} ${args}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages: compare on one line with single blanks.
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  if(rc EQUAL 0)
    fail("configure, ${name}: succeeded; a release build must refuse it")
  endif()
  string(REPLACE "," ";" phrases "${phrases}")
  foreach(phrase "a release build (PARLOX_RELEASE=ON) needs the production settings" ${phrases})
    string(FIND "${said}" "${phrase}" at)
    if(at EQUAL -1)
      fail("configure, ${name}: \"${phrase}\" not said:\n${err}")
    endif()
  endforeach()
  string(FIND "${out}" "compiler identification" at)
  if(NOT at EQUAL -1)
    fail("configure, ${name}: went on to set up the compilers:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH_DIR})
