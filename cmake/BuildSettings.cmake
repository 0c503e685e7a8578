# Deployment settings of the build, each defined once here and handed to the
# code as compile definitions of the target talvik_build_settings.

# The cloud project (scheme and host, no trailing slash): base of the server
# functions when SUPABASE_URL is not set.
set(TALVIK_CLOUD_BASE_URL "https://qvtalvikcloudproject.supabase.co" CACHE STRING
    "Built-in base address of the cloud backend's server functions")
# Public storage host of the update manifest and the speech model.
set(TALVIK_STORAGE_HOST "qvtalvikcloudproject.supabase.co" CACHE STRING
    "Host of the cloud backend's public storage (update manifest, speech model)")
# Base64 text of the minisign public-key file that signs updates.
set(TALVIK_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDNBMUM0RTZGMjFCOTBEN0IKUldSN0Ria2hiMDRjT3RsM2ZlK2FlV0dQNmt1Qm1ZcGVZSkJWeVFLbkkrQmhvZEJsWmpxN0ZXeW0K"
    CACHE STRING "Update-signature public key (base64 of a minisign public-key file)")

add_library(talvik_build_settings INTERFACE)
target_compile_definitions(talvik_build_settings INTERFACE
  TALVIK_CLOUD_BASE_URL="${TALVIK_CLOUD_BASE_URL}"
  TALVIK_STORAGE_HOST="${TALVIK_STORAGE_HOST}"
  TALVIK_UPDATE_PUBKEY="${TALVIK_UPDATE_PUBKEY}")
