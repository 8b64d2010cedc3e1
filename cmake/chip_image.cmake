# The image for the chip, built inside a host build so that the host's tests can run it on the
# emulated Cortex-M4F: the same sources and preset settings as scripts/build-image.sh, in a
# build folder of its own. FLUIDISER_IMAGE_ELF names the result; target fluidiser_image makes it.
include(ExternalProject)
find_program(FLUIDISER_ARM_GXX arm-none-eabi-g++)
if(NOT FLUIDISER_ARM_GXX)
    message(FATAL_ERROR "arm-none-eabi-g++ not found: the host tests run the chip image. "
                        "Install Debian's gcc-arm-none-eabi (scripts/setup.sh does).")
endif()
set(FLUIDISER_IMAGE_BUILD ${CMAKE_BINARY_DIR}/chip-image)
set(FLUIDISER_IMAGE_ELF ${FLUIDISER_IMAGE_BUILD}/chip/fluidiser.elf)
# The same image with one test-only fault linked in: fluidiser-FAULT.elf here.
set(FLUIDISER_FAULTY_IMAGE_DIR ${FLUIDISER_IMAGE_BUILD}/chip/faulty)
ExternalProject_Add(fluidiser_image
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${FLUIDISER_IMAGE_BUILD}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
               -DCMAKE_BUILD_TYPE=MinSizeRel
               -DFLUIDISER_FAULTY_IMAGES=ON
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${FLUIDISER_IMAGE_ELF}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
