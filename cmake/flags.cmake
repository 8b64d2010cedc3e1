# Compiler flags shared by every target of the project.

set(FLUIDISER_WARNINGS
    -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Werror)

# Firmware sources: no exceptions, no RTTI, one section per object so that the host build can
# place the firmware's RAM (cmake/host_ram.ld) and the chip build can drop what is unused.
set(FLUIDISER_FIRMWARE_FLAGS
    ${FLUIDISER_WARNINGS} -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections)

if(FLUIDISER_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# A firmware library: the same sources serve the chip and the host build. On the host its name
# must start with fw_ so that host_ram.ld finds its variables.
function(fluidiser_firmware_library name)
    add_library(${name} STATIC ${ARGN})
    target_compile_options(${name} PRIVATE ${FLUIDISER_FIRMWARE_FLAGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/firmware)
    if(FLUIDISER_COVERAGE)
        target_compile_options(${name} PRIVATE --coverage)
        target_link_options(${name} INTERFACE --coverage)
    endif()
endfunction()

# Host-only code: tools, the simulated chip, test doubles and tests.
function(fluidiser_host_flags target)
    target_compile_options(${target} PRIVATE ${FLUIDISER_WARNINGS})
endfunction()

# The simulator's own libraries (the simulated chip, the emulated core, the runner, the writers
# of its outputs and the rules it checks) run every test's simulated time: optimised in the
# Debug builds too, where the firmware and the tests stay unoptimised to be debugged. The same
# results either way: no option that changes floating-point results comes with it. Not under
# the sanitizers, where g++ 12 at -O2 warns of uninitialised members inside std::regex that are
# not (-Wmaybe-uninitialized, an error here); the long tests do not run there.
function(fluidiser_simulator_flags target)
    fluidiser_host_flags(${target})
    if(NOT FLUIDISER_SANITIZE)
        target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O2>)
    endif()
endfunction()
