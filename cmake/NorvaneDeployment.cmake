# The service's endpoints, the proxies' peer ids and error-reporting DSNs per
# environment, the version-check URL and the DNS-over-HTTPS resolver: cache
# settings whose defaults are the placeholders under "norvane.example", so a
# deployment sets them on the cmake command line instead of editing code.
set(NORVANE_PRODUCTION_ENDPOINT "https://{{SUBDOMAIN}}.norvane.example" CACHE STRING
    "Site base URL in production ({{SUBDOMAIN}} is replaced by the site's subdomain)")
set(NORVANE_PRODUCTION_PROXY_PEER_ID "12D3KooWDRTjAqtUiw4W9hAjBRisAJZwggLEWzpkg8KvAJVS4Fb1" CACHE STRING
    "Peer id the production agent proxies present")
set(NORVANE_PRODUCTION_SENTRY_DSN "https://agent@errors.norvane.example/1" CACHE STRING
    "Error-reporting DSN in production (empty: reporting off)")
set(NORVANE_STAGING_ENDPOINT "https://{{SUBDOMAIN}}.staging.norvane.example" CACHE STRING
    "Site base URL in staging")
set(NORVANE_STAGING_PROXY_PEER_ID "12D3KooWFDLGF6UowUe2actKu25ofp6bDm9m5CSkLMJSFUFQF2ch" CACHE STRING
    "Peer id the staging agent proxies present")
set(NORVANE_STAGING_SENTRY_DSN "https://agent@errors.staging.norvane.example/1" CACHE STRING
    "Error-reporting DSN in staging")
set(NORVANE_DEVELOPMENT_ENDPOINT "https://{{SUBDOMAIN}}.dev.norvane.example" CACHE STRING
    "Site base URL in development")
set(NORVANE_DEVELOPMENT_PROXY_PEER_ID "12D3KooWRWSzmQG1cJvtYLpKxK3wqVevQDajZoVCYpHQKeu38zbS" CACHE STRING
    "Peer id the development agent proxies present (a configuration may name another)")
set(NORVANE_DEVELOPMENT_SENTRY_DSN "" CACHE STRING "Error-reporting DSN in development")
set(NORVANE_VERSION_CHECK_URL "https://downloads.norvane.example/builds/norvane-agent-server/latest/version.txt"
    CACHE STRING "Where the newest published version is announced")
set(NORVANE_DOH_RESOLVER_URL "https://dns.norvane.example/dns-query" CACHE STRING
    "RFC 8484 DNS-over-HTTPS resolver (query in the \"dns\" parameter)")

foreach(_setting
    NORVANE_PRODUCTION_ENDPOINT NORVANE_PRODUCTION_PROXY_PEER_ID NORVANE_PRODUCTION_SENTRY_DSN
    NORVANE_STAGING_ENDPOINT NORVANE_STAGING_PROXY_PEER_ID NORVANE_STAGING_SENTRY_DSN
    NORVANE_DEVELOPMENT_ENDPOINT NORVANE_DEVELOPMENT_PROXY_PEER_ID NORVANE_DEVELOPMENT_SENTRY_DSN
    NORVANE_VERSION_CHECK_URL NORVANE_DOH_RESOLVER_URL)
  # The values land in C++ string literals as they are.
  if("${${_setting}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "${_setting} must not hold quotes, backslashes or line breaks")
  endif()
endforeach()

function(norvane_deployment_settings target)
  configure_file(${PROJECT_SOURCE_DIR}/src/agent/config/deployment_settings.hpp.in
                 ${PROJECT_BINARY_DIR}/generated/agent/config/deployment_settings.hpp @ONLY)
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/generated)
endfunction()
