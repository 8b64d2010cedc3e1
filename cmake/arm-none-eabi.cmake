# Cross build for the TM4C123GH6PM (Cortex-M4F) with Debian's arm-none-eabi GCC and newlib.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(FLUIDISER_ARM_GCC arm-none-eabi-gcc)
if(NOT FLUIDISER_ARM_GCC)
    message(FATAL_ERROR "The compiler arm-none-eabi-gcc not found: install the Debian package "
        "gcc-arm-none-eabi (scripts/setup.sh installs every package the build needs).")
endif()
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")

# Without start-up files the compiler checks cannot link a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FLUIDISER_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16")

# Every object leaves its stack usage and call graph (.su, .ci) beside it for the stack report.
set(FLUIDISER_CHIP_COMMON "${FLUIDISER_CPU_FLAGS} -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su")
set(CMAKE_C_FLAGS_INIT "${FLUIDISER_CHIP_COMMON}")
set(CMAKE_CXX_FLAGS_INIT
    "${FLUIDISER_CHIP_COMMON} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${FLUIDISER_CPU_FLAGS}")

# Size-optimised in every build type; debug information always, so that GDB finds app_state.
foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_MINSIZEREL_INIT "-Os -g")
    set(CMAKE_${lang}_FLAGS_RELEASE_INIT "-Os -g")
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO_INIT "-Os -g")
    set(CMAKE_${lang}_FLAGS_DEBUG_INIT "-Os -g")
endforeach()

# No start files, no system calls, no heap: the chip build brings its own run-time start-up.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${FLUIDISER_CPU_FLAGS} -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
