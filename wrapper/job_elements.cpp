// The structure scan of a job description; see job_elements.h.
#include "wrapper/job_elements.h"

#include <algorithm>
#include <cctype>

namespace {

// TK_END comes first because a default TOKEN has that kind: next() returns one unchanged, apart
// from its position, at the end of the text.
enum TOKEN_KIND { TK_END, TK_TAG, TK_TEXT, TK_DECLARATION, TK_UNTERMINATED };

// begin and end form a half-open range in the scanned text, so the exact source of an element is
// the span from its start tag's begin to its end tag's end.
struct TOKEN {
    TOKEN_KIND kind = TK_END;
    int line = 0;
    size_t begin = 0;     // offset of its first byte
    size_t end = 0;       // offset after its last byte
    std::string content;  // a tag's text between '<' and '>', or the text
};

// Text that is all white space gives "", since the first loop stops at the end and the second then
// has nothing to do.
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return s.substr(b, e - b);
}

// Splits the text into tokens and keeps the line count. It holds a reference, so the text must
// outlive it. pos moves only through advance_to, which is what keeps line correct.
class SCANNER {
  public:
    explicit SCANNER(const std::string& text) : t(text) {}

    // White space is skipped before the token's line is taken, so a token is reported on the line
    // of its first visible byte and not on the line where the gap before it began.
    TOKEN next() {
        for (;;) {
            while (pos < t.size() && isspace(static_cast<unsigned char>(t[pos])))
                advance_to(pos + 1);
            TOKEN tok;
            tok.line = line;
            tok.begin = pos;
            if (pos >= t.size()) return tok;
            if (t[pos] != '<') {
                // Text runs to the next '<' or to the end of the file. A comment therefore splits
                // it: "a<!-- x -->b" gives two text tokens, "a" and "b".
                size_t e = t.find('<', pos);
                if (e == std::string::npos) e = t.size();
                tok.kind = TK_TEXT;
                tok.content = trimmed(t.substr(pos, e - pos));
                return finish(tok, e);
            }
            // The special forms must be tested before the plain tag below, whose search for '>'
            // would end a comment or CDATA section at the first '>' inside it.
            if (starts("<!--")) {
                // Comments are skipped wherever they are, as the run does.
                size_t e = t.find("-->", pos + 4);
                if (e == std::string::npos) return unterminated(tok, "comment");
                advance_to(e + 3);
                continue;
            }
            // Becomes ordinary text, with its '<' and '>' kept: "<![CDATA[a<b]]>" gives "a<b". The
            // 9 is the length of the opening mark.
            if (starts("<![CDATA[")) {
                size_t e = t.find("]]>", pos + 9);
                if (e == std::string::npos) return unterminated(tok, "CDATA section");
                tok.kind = TK_TEXT;
                tok.content = trimmed(t.substr(pos + 9, e - pos - 9));
                return finish(tok, e + 3);
            }
            if (starts("<?")) {
                size_t e = t.find("?>", pos + 2);
                if (e == std::string::npos) return unterminated(tok, "declaration");
                tok.kind = TK_DECLARATION;
                return finish(tok, e + 2);
            }
            size_t e = t.find('>', pos);
            if (e == std::string::npos) return unterminated(tok, "tag");
            tok.kind = TK_TAG;
            tok.content = t.substr(pos + 1, e - pos - 1);
            return finish(tok, e + 1);
        }
    }

  private:
    const std::string& t;
    size_t pos = 0;
    int line = 1;

    // Near the end of the text compare() sees fewer bytes and reports a difference, so no length
    // check is needed as long as pos is not past the end.
    bool starts(const char* s) const {
        return t.compare(pos, std::char_traits<char>::length(s), s) == 0;
    }
    // Looks at every byte it passes, so newlines inside comments, tags and CDATA sections count
    // too. A "\r\n" pair counts once.
    void advance_to(size_t p) {
        for (; pos < p; pos++) {
            if (t[pos] == '\n') line++;
        }
    }
    TOKEN finish(TOKEN& tok, size_t e) {
        advance_to(e);
        tok.end = e;
        return tok;
    }
    // content: what it is and how it starts, for the finding.
    TOKEN unterminated(TOKEN& tok, const char* what) {
        tok.kind = TK_UNTERMINATED;
        // The excerpt is taken before finish() moves pos, and clamped for a file that ends sooner.
        // The result reads like: comment '<!-- settings'.
        size_t n = std::min<size_t>(t.size() - pos, 24);
        tok.content = std::string(what) + " '" + shown_value(t.substr(pos, n)) + "'";
        // Uses up the rest of the text, so a further next() would return TK_END.
        return finish(tok, t.size());
    }
};

struct TAG {
    std::string name;
    bool is_end = false;
    bool self_closing = false;
};

// Splits the inside of a tag. "/os_name" is an end tag, "enable_network /" is self-closing, and 'a
// b="1"' is a start tag named "a".
TAG parse_tag(const std::string& content) {
    TAG tag;
    std::string body = trimmed(content);
    if (!body.empty() && body[0] == '/') {
        // The leading slash is tested first and excludes the other case, so no tag is both an end
        // tag and self-closing.
        tag.is_end = true;
        body = trimmed(body.substr(1));
    } else if (!body.empty() && body.back() == '/') {
        tag.self_closing = true;
        body = trimmed(body.substr(0, body.size() - 1));
    }
    // The name stops at white space or a slash, which drops any attributes.
    size_t n = 0;
    while (n < body.size() && !isspace(static_cast<unsigned char>(body[n])) && body[n] != '/') n++;
    tag.name = body.substr(0, n);
    return tag;
}

void add(JOB_SCAN& scan, int line, const std::string& text) {
    scan.findings.push_back({line, text});
}

void report_cut(JOB_SCAN& scan, const TOKEN& tok) {
    add(scan, tok.line, "the " + tok.content + " never ends: the file ends first");
}

// Reads the rest of an element after its start tag. False when the file
// ends inside it, which ends the scan.
bool read_element(SCANNER& in, const std::string& text, const TOKEN& start, const TAG& tag,
                  JOB_SCAN& scan) {
    JOB_ELEMENT el;
    el.name = tag.name;
    el.line = start.line;
    // Names of the elements open inside this one, innermost last. While it is empty, tokens belong
    // directly to the element itself.
    std::vector<std::string> open;
    bool have_value = false;
    for (;;) {
        TOKEN tok = in.next();
        // A cut token gives two findings: where the unfinished piece starts, and which element it
        // left open.
        if (tok.kind == TK_END || tok.kind == TK_UNTERMINATED) {
            if (tok.kind == TK_UNTERMINATED) report_cut(scan, tok);
            add(scan, el.line, "<" + el.name + "> is never closed: the file ends first");
            return false;
        }
        // Only text directly inside the element can be its value: "<a><b>x</b>y</a>" has the value
        // "y". have_value is separate because an empty CDATA section is a first text too, and
        // later text must not replace it.
        if (tok.kind == TK_TEXT && open.empty() && !have_value) {
            el.value = tok.content;
            have_value = true;
        }
        if (tok.kind != TK_TAG) continue;
        TAG inner = parse_tag(tok.content);
        if (inner.self_closing) {
            el.nested = true;
            continue;
        }
        if (!inner.is_end) {
            el.nested = true;
            open.push_back(inner.name);
            continue;
        }
        // An end tag that matches the innermost open element only closes that one. Any other end
        // tag ends the whole element, rightly or wrongly, in the steps below.
        if (!open.empty() && open.back() == inner.name) {
            open.pop_back();
            continue;
        }
        // The text up to and including this end tag, also when the tag turns out to be the wrong
        // one.
        el.snippet = text.substr(start.begin, tok.end - start.begin);
        if (inner.name == "vbox_job") {
            el.broken = true;
            // Reported on the line of the start tag, since that element is what lacks an end; the
            // root's end tag itself is in order.
            add(scan, el.line,
                "<" + el.name + "> is not closed before </vbox_job> (line " +
                    std::to_string(tok.line) + ")");
        } else if (!open.empty() || inner.name != el.name) {
            // Taken as a misspelled end tag, so the element stops here and the settings after it
            // are still scanned. For "<os_name>x</os_nam>" the finding is on the end tag's line
            // and names the line of the start tag.
            el.broken = true;
            add(scan, tok.line,
                "</" + inner.name + "> does not close <" + (open.empty() ? el.name : open.back()) +
                    "> (line " + std::to_string(el.line) + ")");
        }
        scan.elements.push_back(el);
        // A root end tag in the wrong place still ends the file for us.
        if (inner.name == "vbox_job" && el.name != "vbox_job") {
            // Marks the scan complete although it stops here, so the checks across settings still
            // run.
            scan.complete = true;
            return false;
        }
        return true;
    }
}

// The first token that is not a declaration must be <vbox_job>.
bool read_root(SCANNER& in, JOB_SCAN& scan) {
    TOKEN tok = in.next();
    while (tok.kind == TK_DECLARATION) tok = in.next();
    if (tok.kind == TK_END) {
        add(scan, 0, "no <vbox_job> element: the file is empty");
        return false;
    }
    if (tok.kind == TK_UNTERMINATED) {
        report_cut(scan, tok);
        return false;
    }
    // Text gets an empty TAG, whose name cannot match. A self-closing "<vbox_job/>" is refused as
    // well, because it has no inside to scan.
    TAG tag = tok.kind == TK_TAG ? parse_tag(tok.content) : TAG();
    if (tok.kind == TK_TAG && tag.name == "vbox_job" && !tag.is_end && !tag.self_closing) {
        return true;
    }
    std::string seen = tok.kind == TK_TEXT ? "text" : "<" + tok.content + ">";
    add(scan, tok.line, "the file must begin with <vbox_job>, not " + seen);
    return false;
}

}  // namespace

std::string shown_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        // Tested before a character is added, so "..." appears only when something is really left
        // out: 60 characters are shown whole, while 61 become the first 60 and the dots.
        if (out.size() >= SHOWN_VALUE_MAX) return out + "...";
        out += isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return out;
}

// Stops at the first thing that ends the file, but carries on after stray text, declarations and
// end tags, so one scan can report many problems. complete stays false on every path that did not
// meet the root's end tag.
JOB_SCAN scan_job_elements(const std::string& text) {
    JOB_SCAN scan;
    SCANNER in(text);
    if (!read_root(in, scan)) return scan;
    for (;;) {
        TOKEN tok = in.next();
        switch (tok.kind) {
            case TK_END:
                add(scan, tok.line, "the file ends before </vbox_job>");
                return scan;
            case TK_UNTERMINATED:
                report_cut(scan, tok);
                add(scan, tok.line, "the file ends before </vbox_job>");
                return scan;
            case TK_DECLARATION:
                // The continue below goes on with the enclosing for loop; only a tag leaves the
                // switch and reaches the code after it.
                add(scan, tok.line, "a <?...?> declaration belongs only before <vbox_job>");
                continue;
            case TK_TEXT:
                add(scan, tok.line, "text outside any setting: '" + shown_value(tok.content) + "'");
                continue;
            case TK_TAG:
                break;
        }
        TAG tag = parse_tag(tok.content);
        if (tag.is_end && tag.name == "vbox_job") {
            scan.complete = true;
            return scan;
        }
        // Nothing is open at this level, because read_element consumes the end tags of the
        // elements it reads.
        if (tag.is_end) {
            add(scan, tok.line, "</" + tag.name + "> closes no open element");
        } else if (tag.self_closing) {
            // There is no end tag to look for, so the element is complete with an empty value and
            // its own tag as the snippet.
            JOB_ELEMENT el;
            el.name = tag.name;
            el.line = tok.line;
            el.snippet = text.substr(tok.begin, tok.end - tok.begin);
            scan.elements.push_back(el);
        } else if (!read_element(in, text, tok, tag, scan)) {
            return scan;
        }
    }
}
