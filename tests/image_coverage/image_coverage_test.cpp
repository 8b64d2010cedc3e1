// The marks the emulated core leaves on a fixture image of known paths, exactly, and the
// addition of runs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "code_map.h"
#include "coverage_file.h"
#include "fixture_core.h"

namespace {

using emu_test::FixtureCore;
using emu_test::hex;
using image_coverage::CodeMap;
using image_coverage::CoverageFile;
namespace mark = emu::mark;

const CodeMap &fixture_code()
{
    static const CodeMap code = image_coverage::load_code_map(FIXTURE_ELF);
    return code;
}

uint32_t at(const char *label)
{
    return FixtureCore::symbol(label);
}

// Runs each (sequence, r0) on the fixture with one coverage for them all.
CoverageFile run(const std::vector<std::pair<const char *, uint32_t>> &sequences)
{
    emu::ObjectCoverage coverage;
    coverage.it_instructions = fixture_code().it_instructions();
    FixtureCore f;
    f.core.set_coverage(&coverage);
    for (const auto &[sequence, r0] : sequences) {
        f.start(sequence);
        f.core.set_reg(emu::Reg::r0, r0);
        EXPECT_TRUE(f.run_to_done()) << sequence;
    }
    return image_coverage::from_marks(coverage, fixture_code().fingerprint);
}

// Through the file format, as image-coverage merge reads it.
CoverageFile through_file(const CoverageFile &file)
{
    std::stringstream text;
    image_coverage::write_coverage(text, file);
    return image_coverage::read_coverage(text, "run");
}

std::string shown(uint8_t bits)
{
    std::string out;
    const char letters[] = "etfpn";
    for (int i = 0; i < 5; ++i) {
        out += (bits >> i & 1) != 0 ? letters[i] : '-';
    }
    return out;
}

TEST(ImageCoverage, MarksExactlyTheInstructionsAndWaysThatRan)
{
    const CoverageFile run_file = run({{"known_paths", 0}});
    // From the fixture's source: everything of known_paths runs but if_skipped and cbz_target; the loop's branch goes both ways (two passes back, one on), the if's and the
    // CBZ's only on; the ITE's condition holds for r0 = 3 and 2, not for 1; the compare inside
    // the ITT makes its second instruction's condition fail; the last IT's always holds.
    std::map<uint32_t, uint8_t> expected;
    for (const auto &i : fixture_code().instructions) {
        const bool in_sequence = i.address >= at("known_paths") && i.address < at("known_paths_end");
        const bool skipped = (i.address >= at("if_skipped") && i.address < at("if_join")) ||
                             i.address >= at("cbz_target");
        if (in_sequence && !skipped) {
            expected[i.address] = mark::executed;
        }
    }
    expected[at("loop_branch")] |= mark::taken | mark::fell_through;
    expected[at("if_branch")] |= mark::fell_through;
    expected[at("cbz_never")] |= mark::fell_through;
    expected[at("loop_then")] |= mark::passed | mark::failed;
    expected[at("it_compare")] |= mark::passed;
    expected[at("it_after_compare")] |= mark::failed;
    expected[at("it_always")] |= mark::passed;

    std::set<uint32_t> addresses;
    for (const auto &[address, bits] : expected) {
        addresses.insert(address);
    }
    for (const auto &[address, bits] : run_file.marks) {
        addresses.insert(address);
    }
    ASSERT_GT(expected.size(), 20U);
    for (const uint32_t address : addresses) {
        const uint8_t want = expected.count(address) != 0 ? expected.at(address) : 0;
        const uint8_t got = run_file.marks.count(address) != 0 ? run_file.marks.at(address) : 0;
        EXPECT_EQ(shown(got), shown(want)) << "at " << hex(address);
    }
}

TEST(ImageCoverage, CountsEachBranchAndEachIndependentItConditionAsOneDecision)
{
    // B<cond> and CBZ are branches; of an IT block, the first conditional instruction decides,
    // and a later one only when an instruction before it in the block set the flags. The
    // else of an ITE and the unconditional B are no decisions.
    std::set<uint32_t> branches;
    std::set<uint32_t> deciding;
    for (const auto &i : fixture_code().instructions) {
        if (i.address < at("known_paths") || i.address >= at("known_paths_end")) {
            continue;
        }
        if (i.kind == image_coverage::Kind::branch) {
            branches.insert(i.address);
        }
        if (i.decides) {
            deciding.insert(i.address);
        }
    }
    EXPECT_EQ(branches, (std::set<uint32_t>{at("loop_branch"), at("if_branch"), at("cbz_never")}));
    EXPECT_EQ(deciding, (std::set<uint32_t>{at("loop_then"), at("it_compare"), at("it_after_compare"),
                                            at("it_always")}));
}

TEST(ImageCoverage, SeesAConditionAfterAFlagChangeInsideItsItBlockEitherWay)
{
    struct Case {
        std::vector<std::pair<const char *, uint32_t>> runs;
        uint8_t want;
    };
    const Case cases[] = {
        {{{"late_condition", 7}}, mark::passed},
        {{{"late_condition", 6}}, mark::failed},
        {{{"late_condition", 6}, {"late_condition", 6}}, mark::failed},
        {{{"late_condition", 7}, {"late_condition", 6}}, mark::passed | mark::failed},
        {{{"late_condition", 6}, {"late_condition", 7}}, mark::passed | mark::failed},
    };
    for (const Case &c : cases) {
        const CoverageFile file = run(c.runs);
        ASSERT_EQ(file.marks.count(at("late_head")), 1U);
        EXPECT_EQ(shown(file.marks.at(at("late_head"))), shown(mark::executed | c.want))
            << c.runs.size() << " runs, the first with r0 = " << c.runs.front().second;
    }
}

TEST(ImageCoverage, MergedRunsEqualOneRunOverBoth)
{
    CoverageFile merged = through_file(run({{"choice", 0}}));
    merged.add(through_file(run({{"choice", 5}})));
    const CoverageFile both = run({{"choice", 0}, {"choice", 5}});
    EXPECT_EQ(merged.marks, both.marks);
    // Each alone went one way: the two together go both.
    const uint32_t branch = at("choice") + 2;
    ASSERT_EQ(both.marks.count(branch), 1U);
    EXPECT_EQ(shown(both.marks.at(branch)), shown(mark::executed | mark::taken | mark::fell_through));
}

TEST(ImageCoverage, AddsTheRulesCountsOfRuns)
{
    CoverageFile a = run({{"choice", 0}});
    CoverageFile b = a;
    a.rule_checks = {5, 0, 7};
    a.row_counts = {1, 2};
    b.rule_checks = {1, 2, 3};
    b.row_counts = {0, 0, 4};  // a run that knew one row more
    CoverageFile sum = through_file(a);
    sum.add(through_file(b));
    EXPECT_EQ(sum.rule_checks, (std::vector<uint64_t>{6, 2, 10}));
    EXPECT_EQ(sum.row_counts, (std::vector<uint64_t>{1, 2, 4}));
    EXPECT_EQ(sum.marks, a.marks);
}

// A timing rule's least slack over runs is the least of theirs; a rule one run never held to
// its bound takes the other's.
TEST(ImageCoverage, KeepsTheLeastSlackOfRuns)
{
    const uint64_t none = image_coverage::no_slack;
    CoverageFile a = run({{"choice", 0}});
    CoverageFile b = a;
    a.rule_checks = {1, 1, 1};
    a.least_slack = {none, 900, 40};
    b.rule_checks = {1, 1, 1};
    b.least_slack = {none, none, 7, 12};
    CoverageFile sum = through_file(a);
    sum.add(through_file(b));
    EXPECT_EQ(sum.least_slack, (std::vector<uint64_t>{none, 900, 7, 12}));
}

TEST(ImageCoverage, RefusesACoverageSetAfterTheFirstRun)
{
    // Its IT hooks are installed with the others, at the first run.
    FixtureCore f;
    f.start("choice");
    ASSERT_TRUE(f.run_to_done());
    emu::ObjectCoverage coverage;
    EXPECT_THROW(f.core.set_coverage(&coverage), std::logic_error);
}

TEST(ImageCoverage, RefusesToAddRunsOfOtherCodeAndMalformedFiles)
{
    CoverageFile one = run({{"choice", 0}});
    CoverageFile other = one;
    other.fingerprint ^= 1;
    EXPECT_THROW(one.add(other), image_coverage::CoverageError);
    for (const char *text : {"", "image-coverage 1 code 12\n", "image-coverage 1 code 0123456789abcdef\n0x10 ex\n",
                             "image-coverage 1 code 0123456789abcdef\n0x10 e\n0x08 e\n",
                             "image-coverage 1 code 0123456789abcdef\n0x10 e junk\n",
                             "image-coverage 1 code 0123456789abcdef\nrule 1 5\n",
                             "image-coverage 1 code 0123456789abcdef\nrule 0 5x\n",
                             "image-coverage 1 code 0123456789abcdef\nrow 0 1\n0x10 e\n",
                             "image-coverage 1 code 0123456789abcdef\nslack 2 5\nslack 2 6\n",
                             "image-coverage 1 code 0123456789abcdef\nslack 2 5\nrule 0 1\n",
                             "image-coverage 1 code 0123456789abcdef\nslack 2 18446744073709551615\n"}) {
        std::istringstream in(text);
        EXPECT_THROW(image_coverage::read_coverage(in, "bad"), image_coverage::CoverageError) << text;
    }
}

}  // namespace
