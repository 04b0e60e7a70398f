# What a build for users must carry: the production service's API, its release endpoint and
# the public key of its release signer. The lab's values are fine for development, and only
# there: the lab's private key is in the repository (lab/release_key.pem), so a binary that
# trusts it installs whatever anyone signs with it, and the lab's URLs are plain http.
#
# parlox_release_settings_problems(<out> <api_url> <release_url> <release_key>) sets <out> to
# the list of what is wrong with the three values for a release build (empty: all good).

set(PARLOX_LAB_API_URL "http://127.0.0.1:7480")
set(PARLOX_LAB_RELEASE_URL "http://127.0.0.1:7481/agent/stable.json")
set(PARLOX_LAB_RELEASE_KEY "H7GhXAFPdZHVYeeLq1WGPE+/x3yZukORmE1+ddRDEdQ=")

function(parlox_release_settings_problems out api_url release_url release_key)
  set(problems)
  # Credentials, tickets and this PC's addresses travel to the API: never in the clear.
  if(NOT api_url MATCHES "^https://[^/?#]+")
    list(APPEND problems "PARLOX_API_URL must be the service's https URL (given: \"${api_url}\")")
  endif()
  # The manifest is signed, but over http anyone on the path can hold back a newer release.
  if(NOT release_url MATCHES "^https://[^/?#]+(/[^?#]*)?/agent/stable\\.json$")
    list(APPEND problems
         "PARLOX_RELEASE_URL must be the https URL of the release host's /agent/stable.json (given: \"${release_url}\")")
  endif()
  if(release_key STREQUAL PARLOX_LAB_RELEASE_KEY)
    list(APPEND problems "PARLOX_RELEASE_KEY is the lab's key, whose private half is in the repository")
  else()
    # 32 bytes in standard base64: 43 characters, the last of which carries 2 bits and 4
    # zero bits, then one "=".
    string(LENGTH "${release_key}" length)
    if(NOT length EQUAL 44 OR NOT release_key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      list(APPEND problems
           "PARLOX_RELEASE_KEY must be the release signer's Ed25519 public key: 32 bytes in standard base64 (given: \"${release_key}\")")
    endif()
  endif()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()
