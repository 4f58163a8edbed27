// The table and the CSV rows of "keldrun --explain"; see explain_report.h.
#include "wrapper/explain_report.h"

#include <algorithm>
#include <vector>

// Turns the end read from each log into one cause label, which serves both outputs: it is the
// cause column of a CSV row and the key a table row is counted under. CAUSE_TABLE::add only
// counts; sorting, shares and the cut in the version lists are worked out in print, which changes
// nothing in the table.
const char INFERRED_MARK[] = " (inferred)";
const char CSV_HEADER[] = "file,outcome,cause,status,virtualbox,elapsed,cpu,checkpoints\n";

std::string cause_label(const JOB_END& end) {
    switch (end.reading) {
        case READ_VERDICT:
            return end.cause;
        case READ_INFERRED:
            // The mark makes this a key of its own, so a cause that was inferred and the same
            // cause from a verdict fill two table rows.
            return end.cause + INFERRED_MARK;
        case READ_UNFINISHED:
            return "unfinished";
        case READ_NOT_A_LOG:
        case READ_FAILED:
            break;
    }
    return "unreadable";
}

// Plain values, empty ones included, pass unchanged; otherwise each inner double quote is doubled,
// so the value a"b comes out as "a""b".
std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The order must match CSV_HEADER. The cause is computed, so it is no entry of fields: it goes
// between fields[0], the outcome, and the loop, which therefore starts at 1.
std::string csv_row(const std::string& path, const JOB_END& end) {
    const std::string* fields[] = {&end.outcome, &end.status, &end.virtualbox,
                                   &end.elapsed, &end.cpu,    &end.checkpoints};
    std::string row = csv_field(path) + ",";
    row += csv_field(*fields[0]) + "," + csv_field(cause_label(end));
    for (size_t i = 1; i < sizeof fields / sizeof fields[0]; i++)
        row += "," + csv_field(*fields[i]);
    return row + "\n";
}

namespace {

bool is_unreadable(const JOB_END& end) {
    return end.reading == READ_NOT_A_LOG || end.reading == READ_FAILED;
}

// The version a log names, as a table shows it.
std::string version_label(const JOB_END& end) {
    if (!end.virtualbox.empty()) return end.virtualbox;
    return end.reading == READ_VERDICT ? "none" : "unknown";
}

// A map hands over its entries in key order and the sort is stable, so entries with equal counts
// stay in the order of their names.
template <class T>
std::vector<std::pair<std::string, T>> largest_first(const std::map<std::string, T>& m,
                                                     size_t (*count)(const T&)) {
    std::vector<std::pair<std::string, T>> v(m.begin(), m.end());
    std::stable_sort(v.begin(), v.end(), [count](const auto& a, const auto& b) {
        return count(a.second) > count(b.second);
    });
    return v;
}

size_t count_of(const size_t& n) {
    return n;
}

std::string versions_text(const std::map<std::string, size_t>& versions) {
    std::string text;
    size_t shown = 0, rest_files = 0;
    for (const auto& v : largest_first(versions, count_of)) {
        // With eight versions, six are named; if the last two have 3 and 1 files, the text ends in
        // ", 2 more (4)".
        if (shown == VERSIONS_SHOWN) {
            rest_files += v.second;
            continue;
        }
        if (shown++) text += ", ";
        text += v.first + " (" + std::to_string(v.second) + ")";
    }
    // Each version was counted at least once, so a non-zero rest_files means more than
    // VERSIONS_SHOWN versions, and the subtraction cannot wrap.
    if (rest_files) {
        size_t rest = versions.size() - VERSIONS_SHOWN;
        text += ", " + std::to_string(rest) + " more (" + std::to_string(rest_files) + ")";
    }
    return text;
}

std::string share(size_t part, size_t whole) {
    char text[32];
    // 100.0 comes first to make the division a floating one: 1 of 3 gives 33.3%.
    snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * part / whole : 0.0);
    return text;
}

}  // namespace

void CAUSE_TABLE::add(const JOB_END& end) {
    ROW& row = rows_[cause_label(end)];
    row.files++;
    // An unreadable row keeps no versions, so print ends it after the share.
    if (!is_unreadable(end)) row.versions[version_label(end)]++;
    files_++;
    if (end.reading == READ_VERDICT) verdicts_++;
    if (end.reading == READ_INFERRED) inferred_++;
    if (end.reading == READ_UNFINISHED) unfinished_++;
    if (is_unreadable(end)) unreadable_++;
}

void CAUSE_TABLE::print(FILE* out) const {
    size_t width = 5;  // "cause"
    for (const auto& r : rows_) width = std::max(width, r.first.size());
    fprintf(out, "%-*s  %7s  %6s  %s\n", static_cast<int>(width), "cause", "files", "share",
            "VirtualBox (files)");
    auto files_of = [](const ROW& r) { return r.files; };
    for (const auto& r : largest_first<ROW>(rows_, +files_of)) {
        std::string versions = versions_text(r.second.versions);
        fprintf(out, "%-*s  %7zu  %6s%s%s\n", static_cast<int>(width), r.first.c_str(),
                r.second.files, share(r.second.files, files_).c_str(), versions.empty() ? "" : "  ",
                versions.c_str());
    }
    fprintf(out, "%zu file%s: %zu with a verdict, %zu inferred from an older keldrun's lines",
            files_, files_ == 1 ? "" : "s", verdicts_, inferred_);
    if (unfinished_) fprintf(out, ", %zu unfinished", unfinished_);
    if (unreadable_) fprintf(out, ", %zu unreadable", unreadable_);
    fprintf(out, "\n");
}
