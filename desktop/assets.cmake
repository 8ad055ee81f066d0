# Run as a script (-P) it writes the bytes of IN as a C++ array named NAME into OUT.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ ${IN} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE ${OUT} "#include <cstddef>\nnamespace morvane::desktop::assets {\nextern const unsigned char ${NAME}[${size}] = {${bytes}};\nextern const std::size_t ${NAME}_size = ${size};\n}\n")
  return()
endif()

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
# The agent skill texts ride along under /_agent/skill/, for the page and the skill installer.
set(morvane_skill_dir ${CMAKE_CURRENT_LIST_DIR}/agent/skill)
file(GLOB_RECURSE morvane_skill_files CONFIGURE_DEPENDS ${morvane_skill_dir}/*)
add_custom_command(
  OUTPUT ${morvane_assets_dir}/embed.stamp
  BYPRODUCTS ${morvane_assets_dir}/embedded_assets.cpp
  COMMAND morvane_embed_assets ${morvane_ui_dir}/build ${morvane_assets_dir}/embedded_assets.cpp
    _agent/skill=${morvane_skill_dir}
  COMMAND ${CMAKE_COMMAND} -E touch ${morvane_assets_dir}/embed.stamp
  DEPENDS morvane_embed_assets ${morvane_assets_dir}/page-build.stamp ${morvane_skill_files}
  COMMENT "Embedding the page bundle"
  VERBATIM)
add_custom_target(morvane_page_bundle DEPENDS ${morvane_assets_dir}/embed.stamp)

# The application icons, drawn once as the page's SVG icon: the bundle's PNG sizes and the
# Windows icon are made at build time, and the 32 px one is also kept as raw RGBA pixels, the
# default icon of every window.
find_program(RSVG_CONVERT_PROGRAM rsvg-convert REQUIRED)
find_program(CONVERT_PROGRAM convert REQUIRED)
set(morvane_icon_source ${morvane_ui_dir}/static/morvane-icon.svg)
set(morvane_icons_dir ${CMAKE_BINARY_DIR}/icons)
set(morvane_icon_pngs)
foreach(icon "32x32=32" "128x128=128" "128x128@2x=256")
  string(REPLACE "=" ";" icon ${icon})
  list(GET icon 0 name)
  list(GET icon 1 pixels)
  add_custom_command(
    OUTPUT ${morvane_icons_dir}/${name}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${morvane_icons_dir}
    COMMAND ${RSVG_CONVERT_PROGRAM} -w ${pixels} -h ${pixels} -o ${morvane_icons_dir}/${name}.png ${morvane_icon_source}
    DEPENDS ${morvane_icon_source}
    VERBATIM)
  list(APPEND morvane_icon_pngs ${morvane_icons_dir}/${name}.png)
endforeach()
add_custom_command(
  OUTPUT ${morvane_icons_dir}/icon.ico
  COMMAND ${CONVERT_PROGRAM} ${morvane_icon_pngs} ${morvane_icons_dir}/icon.ico
  DEPENDS ${morvane_icon_pngs}
  VERBATIM)
add_custom_command(
  OUTPUT ${morvane_assets_dir}/window_icon.cpp
  COMMAND ${CONVERT_PROGRAM} ${morvane_icons_dir}/32x32.png -depth 8 rgba:${morvane_assets_dir}/window_icon.rgba
  COMMAND ${CMAKE_COMMAND} -DIN=${morvane_assets_dir}/window_icon.rgba -DOUT=${morvane_assets_dir}/window_icon.cpp
    -DNAME=window_icon_rgba -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${morvane_icons_dir}/32x32.png ${morvane_icons_dir}/icon.ico
  VERBATIM)

add_library(morvane_assets STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/assets/asset_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/assets/serve_asset.cpp
  ${morvane_assets_dir}/embedded_assets.cpp
  ${morvane_assets_dir}/window_icon.cpp)
add_dependencies(morvane_assets morvane_page_bundle)
target_include_directories(morvane_assets PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(morvane_assets PRIVATE morvane_engine PkgConfig::BROTLI fmt::fmt)
morvane_warnings(morvane_assets)

