# Every Debian package the build needs is looked for here, at configure time: a missing one
# stops the configure with the package's name, not the build half-way at a missing header.

set(FLUIDISER_SETUP_HINT "scripts/setup.sh installs every package the build needs")

macro(fluidiser_missing what package)
    message(FATAL_ERROR
        "${what} not found: install the Debian package ${package} (${FLUIDISER_SETUP_HINT}).")
endmacro()

# Before project(): the generator's build program and the compilers the preset names.
macro(fluidiser_check_tools)
    if(CMAKE_GENERATOR STREQUAL "Ninja" AND NOT CMAKE_MAKE_PROGRAM)
        find_program(FLUIDISER_NINJA NAMES ninja ninja-build)
        if(NOT FLUIDISER_NINJA)
            fluidiser_missing("The Ninja build program" ninja-build)
        endif()
    endif()
    # The host presets' compiler cache (cmake/host-ccache.sh).
    if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "host-ccache\\.sh$")
        find_program(FLUIDISER_CCACHE ccache)
        if(NOT FLUIDISER_CCACHE)
            fluidiser_missing("The compiler cache ccache" ccache)
        endif()
    endif()
    set(_fluidiser_default_C cc)
    set(_fluidiser_default_CXX c++)
    foreach(lang C CXX)
        set(_fluidiser_compiler "${CMAKE_${lang}_COMPILER}")
        if(NOT _fluidiser_compiler AND NOT CMAKE_TOOLCHAIN_FILE AND NOT DEFINED ENV{${lang}})
            set(_fluidiser_compiler ${_fluidiser_default_${lang}})
        endif()
        if(_fluidiser_compiler AND NOT IS_ABSOLUTE "${_fluidiser_compiler}")
            find_program(FLUIDISER_${lang}_COMPILER_PATH ${_fluidiser_compiler})
            if(NOT FLUIDISER_${lang}_COMPILER_PATH)
                if(_fluidiser_compiler MATCHES "^clang")
                    fluidiser_missing("The compiler ${_fluidiser_compiler}" clang)
                else()
                    fluidiser_missing("The compiler ${_fluidiser_compiler}" build-essential)
                endif()
            endif()
        endif()
    endforeach()
endmacro()

# After project(): the libraries and tools the CMake files use.
macro(fluidiser_check_packages)
    find_package(Python3 COMPONENTS Interpreter)
    if(NOT Python3_Interpreter_FOUND)
        fluidiser_missing("Python 3" python3)
    endif()
    if(NOT FLUIDISER_CHIP)
        find_package(GTest)
        if(NOT GTest_FOUND)
            fluidiser_missing("GoogleTest" libgtest-dev)
        endif()
        find_package(CLI11 CONFIG)
        if(NOT CLI11_FOUND)
            fluidiser_missing("CLI11" libcli11-dev)
        endif()
        find_package(rapidcheck CONFIG)
        if(NOT rapidcheck_FOUND)
            fluidiser_missing("RapidCheck" librapidcheck-dev)
        endif()
        find_package(PkgConfig)
        if(NOT PkgConfig_FOUND)
            fluidiser_missing("pkg-config" pkg-config)
        endif()
        # pkg-config module and its Debian package: the emulated core's and the probe tool's.
        foreach(_fluidiser_module
                "unicorn;libunicorn-dev" "capstone;libcapstone-dev" "libelf;libelf-dev"
                "libdw;libdw-dev" "cpp-httplib;libcpp-httplib-dev")
            list(GET _fluidiser_module 0 _fluidiser_name)
            list(GET _fluidiser_module 1 _fluidiser_package)
            pkg_check_modules(FLUIDISER_CHECK_${_fluidiser_name} QUIET ${_fluidiser_name})
            if(NOT FLUIDISER_CHECK_${_fluidiser_name}_FOUND)
                fluidiser_missing("The library ${_fluidiser_name}" ${_fluidiser_package})
            endif()
        endforeach()
        # The dashboard's browser test drives Chromium through playwright-core, an npm package
        # that scripts/setup.sh installs beside the test: without it the test would fail with
        # node's bare "Cannot find package".
        set(_fluidiser_browser_modules ${PROJECT_SOURCE_DIR}/tests/probe/browser/node_modules)
        find_path(FLUIDISER_PLAYWRIGHT_CORE playwright-core/package.json
            PATHS ${_fluidiser_browser_modules} NO_DEFAULT_PATH NO_CACHE)
        if(NOT FLUIDISER_PLAYWRIGHT_CORE)
            message(FATAL_ERROR
                "playwright-core not found in ${_fluidiser_browser_modules}: install the npm "
                "package playwright-core (scripts/setup.sh installs it there with npm ci).")
        endif()
    endif()
endmacro()
