#include "junit_report.h"

#include <cstdio>

namespace scenario {

std::string xml_escaped(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no way to write most control characters, even escaped.
            out += c < 0x20 && ch != '\t' && ch != '\n' ? '?' : ch;
        }
    }
    return out;
}

void write_junit(std::ostream &out, const std::string &suite, const std::vector<ExpectOutcome> &outcomes,
                 double wall_seconds)
{
    int failures = 0;
    int skipped = 0;
    for (const ExpectOutcome &o : outcomes) {
        failures += o.status == ExpectOutcome::Status::failed ? 1 : 0;
        skipped += o.status == ExpectOutcome::Status::not_reached ? 1 : 0;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", wall_seconds);
    const std::string name = xml_escaped(suite);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites tests=\"" << outcomes.size() << "\" failures=\"" << failures
        << "\" skipped=\"" << skipped << "\" time=\"" << time << "\">\n"
        << "  <testsuite name=\"" << name << "\" tests=\"" << outcomes.size() << "\" failures=\""
        << failures << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << time << "\">\n";
    for (const ExpectOutcome &o : outcomes) {
        out << "    <testcase classname=\"" << name << "\" name=\"" << xml_escaped(o.name) << "\"";
        switch (o.status) {
        case ExpectOutcome::Status::passed:
            out << "/>\n";
            break;
        case ExpectOutcome::Status::failed:
            out << ">\n      <failure message=\"" << xml_escaped(o.message) << "\"/>\n    </testcase>\n";
            break;
        case ExpectOutcome::Status::not_reached:
            out << ">\n      <skipped message=\"not reached: the run ended before it\"/>\n    </testcase>\n";
            break;
        }
    }
    out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace scenario
