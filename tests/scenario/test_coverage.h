#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

#include "code_map.h"
#include "coverage_file.h"
#include "object_coverage.h"

namespace scenario {

// The object coverage of a test program's runs on the image, written at its exit to
// FLUIDISER_TEST_IMAGE_COVERAGE/PID.cov (scripts/coverage.sh adds them up).
struct TestCoverage {
    explicit TestCoverage(const std::string &image)
    {
        const image_coverage::CodeMap code = image_coverage::load_code_map(image);
        coverage.it_instructions = code.it_instructions();
        fingerprint = code.fingerprint;
    }
    ~TestCoverage()
    {
        std::string error;
        const std::string path = folder + "/" + std::to_string(::getpid()) + ".cov";
        if (!image_coverage::save_coverage_file(path, image_coverage::from_marks(coverage, fingerprint), error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }
    emu::ObjectCoverage coverage;
    uint64_t fingerprint = 0;
    std::string folder;
};

}  // namespace scenario
