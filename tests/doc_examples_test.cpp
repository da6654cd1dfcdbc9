// SPDX-License-Identifier: ISC
// The examples of the README, the other guides and the manual pages, run as
// shown.
//
// Only marked blocks are checked. In a Markdown file, a line "<!-- example -->"
// before a fenced block; in a page, a line ".\" example" before a
// ".Bd -literal" block. Such a block is a session: "$ command" lines, each
// followed by what it writes on standard output and standard error, as a
// terminal shows them. "<!-- example file NAME -->" or ".\" example file
// NAME" marks a block that is the content of the file NAME, which the later
// sessions of the same document may use.
//
// The blocks of one document run in order, in a fresh folder that holds
// links to the top-level entries of the source tree, with the built programs
// first on the PATH. Only the build time and host name that a map is stamped
// with may differ from what is shown.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.h"

using namespace testing_support;

namespace {

const std::string source_dir = SOURCE_DIR;
const std::string program_path = PROGRAM_PATH;

struct block {
    int line = 0;           // of the mark, for messages
    std::string file_name;  // set for a file block
    std::vector<std::string> lines;
};

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The words after "example" in a mark, or nullopt when the line is no mark.
std::optional<std::string> mark_words(std::string_view line, std::string_view open, std::string_view close)
{
    if (!line.starts_with(open) || !line.ends_with(close) || line.size() < open.size() + close.size())
        return std::nullopt;
    line = line.substr(open.size(), line.size() - open.size() - close.size());
    while (line.ends_with(' '))
        line.remove_suffix(1);
    if (line == "example")
        return "";
    if (line.starts_with("example "))
        return std::string(line.substr(8));
    return std::nullopt;
}

// Text of a literal roff line: only the escapes a literal example needs.
std::string unescape_roff(const std::string& line, std::string& error)
{
    if (line.starts_with('.') || line.starts_with('\''))
        error = "a request inside the block: " + line;
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            text += line[i];
            continue;
        }
        const char c = i + 1 < line.size() ? line[++i] : '\0';
        if (c == 'e')
            text += '\\';
        else if (c == '-')
            text += '-';
        else if (c != '&')
            error = "an escape this test does not know: " + line;
    }
    return text;
}

// The marked blocks of a document; a mark without its block is a failure.
std::vector<block> marked_blocks(const std::string& path)
{
    const bool page = path.ends_with(".8");
    const std::vector<std::string> lines = split_lines(read_file(path));
    std::vector<block> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto words = page ? mark_words(lines[i], ".\\\" ", "") : mark_words(lines[i], "<!-- ", " -->");
        if (!words)
            continue;
        block b;
        b.line = static_cast<int>(i + 1);
        if (words->starts_with("file "))
            b.file_name = words->substr(5);
        else
            EXPECT_EQ(*words, "") << path << ":" << b.line << ": unknown mark";
        const bool opens = i + 1 < lines.size() && (page ? lines[i + 1].starts_with(".Bd -literal")
                                                         : lines[i + 1].starts_with("```"));
        if (!opens) {
            ADD_FAILURE() << path << ":" << b.line << ": the mark is not followed by a block";
            continue;
        }
        const std::string end = page ? ".Ed" : "```";
        std::size_t j = i + 2;
        for (; j < lines.size() && lines[j] != end; ++j) {
            std::string error;
            b.lines.push_back(page ? unescape_roff(lines[j], error) : lines[j]);
            EXPECT_EQ(error, "") << path << ":" << j + 1;
        }
        EXPECT_LT(j, lines.size()) << path << ":" << b.line << ": the block never ends";
        blocks.push_back(std::move(b));
        i = j;
    }
    return blocks;
}

// What may differ between runs: the stamp's time (ten digits or more) and
// host. Anything else on those lines still has to match.
std::string masked(const std::string& text)
{
    std::string out;
    for (const std::string& line : split_lines(text)) {
        const std::string_view time_key = "QD_LAST_MODIFIED\t", host_key = "QD_MASTER_NAME\t";
        const std::string_view rest = std::string_view(line).substr(std::min(line.size(), time_key.size()));
        if (line.starts_with(time_key) && rest.size() >= 10 && rest.find_first_not_of("0123456789") == rest.npos)
            out += std::string(time_key) + "<time>";
        else if (line.starts_with(host_key) && line.size() > host_key.size())
            out += std::string(host_key) + "<host>";
        else
            out += line;
        out += '\n';
    }
    return out;
}

std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the marked blocks of one document; returns how many commands ran.
int run_document(const std::string& name)
{
    const std::string path = source_dir + "/" + name;
    temp_dir dir;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir)) {
        const std::string leaf = entry.path().filename().string();
        if (!leaf.starts_with('.'))
            std::filesystem::create_symlink(entry.path(), dir.file(leaf));
    }
    int commands = 0;
    for (const block& b : marked_blocks(path)) {
        const std::string where = name + ":" + std::to_string(b.line);
        if (!b.file_name.empty()) {
            std::string content;
            for (const std::string& line : b.lines)
                content += line + "\n";
            dir.write(b.file_name, content);
            continue;
        }
        std::string shown, got;
        bool in_session = false;
        for (const std::string& line : b.lines) {
            shown += line + "\n";
            if (!line.starts_with("$ ")) {
                EXPECT_TRUE(in_session) << where << ": output before the first command";
                continue;
            }
            in_session = true;
            ++commands;
            const std::string script = "PATH=" + shell_quote(program_path) + ":\"$PATH\"; exec 2>&1; " + line.substr(2);
            const run_result r = run_program({"/bin/sh", "-c", script}, run_options().start_in(dir.path()));
            got += line + "\n" + r.out;
            EXPECT_EQ(r.err, "") << where;
        }
        EXPECT_EQ(masked(got), masked(shown)) << where << ": the example does not match a run";
    }
    return commands;
}

TEST(DocExamples, ReadmeRunsAsShown) { EXPECT_GT(run_document("README.md"), 0); }

TEST(DocExamples, GuidesRunAsShown)
{
    EXPECT_GT(run_document("HACKING.md"), 0);
    run_document("bench/README.md");  // none yet: any marked later runs
}

TEST(DocExamples, ManualPagesRunAsShown)
{
    for (const char* page : {"tollern/tollern.8", "ravenet/ravenet.8", "aliasmap/aliasmap.8"})
        EXPECT_GT(run_document(page), 0) << page << " has no marked example";
}

}  // namespace
