# The page bundle: ui/ built by Vite into ui/build/, every file brotli-compressed into a
# generated source table, and the lookup that serves it (library morvane_assets).
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_program(NPM_PROGRAM npm REQUIRED)
find_program(NPX_PROGRAM npx REQUIRED)

set(morvane_ui_dir ${CMAKE_SOURCE_DIR}/ui)
set(morvane_assets_dir ${CMAKE_CURRENT_BINARY_DIR}/assets)
set(morvane_ui_installed ${morvane_ui_dir}/node_modules/.package-lock.json)

# npm keeps its own copy of the lock in node_modules; it is newer than the lock after every
# install, so the packages are installed again only when the lock changes or they are gone.
add_custom_command(
  OUTPUT ${morvane_ui_installed}
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${morvane_ui_installed}
  DEPENDS ${morvane_ui_dir}/package.json ${morvane_ui_dir}/package-lock.json
  WORKING_DIRECTORY ${morvane_ui_dir}
  COMMENT "Installing the page's npm packages"
  VERBATIM)

# A build that only runs tests (the sanitizer build) embeds the page as another build left it.
option(MORVANE_BUILD_PAGE "build the page with Vite; OFF embeds ui/build as it stands" ON)
if(MORVANE_BUILD_PAGE)
  # Test files do not go into the page, so changing one does not rebuild it.
  file(GLOB_RECURSE morvane_ui_sources CONFIGURE_DEPENDS
    ${morvane_ui_dir}/src/* ${morvane_ui_dir}/static/*)
  list(FILTER morvane_ui_sources EXCLUDE REGEX "\\.test\\.ts$")
  add_custom_command(
    OUTPUT ${morvane_assets_dir}/page-build.stamp
    COMMAND ${NPX_PROGRAM} vite build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${morvane_assets_dir}/page-build.stamp
    DEPENDS ${morvane_ui_sources} ${morvane_ui_installed}
      ${morvane_ui_dir}/svelte.config.js ${morvane_ui_dir}/vite.config.ts ${morvane_ui_dir}/tsconfig.json
    WORKING_DIRECTORY ${morvane_ui_dir}
    COMMENT "Building the page"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${morvane_assets_dir}/page-build.stamp
    COMMAND ${CMAKE_COMMAND} -E touch ${morvane_assets_dir}/page-build.stamp
    DEPENDS ${morvane_ui_dir}/build/index.html
    COMMENT "Taking the page as ui/build holds it"
    VERBATIM)
endif()

add_executable(morvane_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed/embed_assets.cpp)
morvane_warnings(morvane_embed_assets)
target_link_libraries(morvane_embed_assets PRIVATE PkgConfig::BROTLI fmt::fmt)
# A build tool, kept out of bin/ where the shipped executables live.
set_target_properties(morvane_embed_assets PROPERTIES
  OUTPUT_NAME morvane-embed-assets RUNTIME_OUTPUT_DIRECTORY ${morvane_assets_dir})

# The table source is a byproduct that the tool rewrites only when it changes, so an
# identical page build does not recompile it.
add_custom_command(
  OUTPUT ${morvane_assets_dir}/embed.stamp
  BYPRODUCTS ${morvane_assets_dir}/embedded_assets.cpp
  COMMAND morvane_embed_assets ${morvane_ui_dir}/build ${morvane_assets_dir}/embedded_assets.cpp
  COMMAND ${CMAKE_COMMAND} -E touch ${morvane_assets_dir}/embed.stamp
  DEPENDS morvane_embed_assets ${morvane_assets_dir}/page-build.stamp
  COMMENT "Embedding the page bundle"
  VERBATIM)
add_custom_target(morvane_page_bundle DEPENDS ${morvane_assets_dir}/embed.stamp)

add_library(morvane_assets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/assets/asset_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/assets/serve_asset.cpp
  ${morvane_assets_dir}/embedded_assets.cpp)
add_dependencies(morvane_assets morvane_page_bundle)
target_include_directories(morvane_assets PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(morvane_assets PRIVATE PkgConfig::BROTLI fmt::fmt)
morvane_warnings(morvane_assets)

