/*
 * Gives each test a fresh directory under the system temp directory and removes it, with
 * everything inside, when the object is destroyed. Files are named relative to that directory.
 * Copying is deleted so that no two objects ever remove the same folder.
 */
#ifndef MURVEX_TESTS_RECORDING_TEMP_FOLDER_HPP
#define MURVEX_TESTS_RECORDING_TEMP_FOLDER_HPP

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// A recording folder of its own, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murvex_recording_XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in place, so it needs the string's writable buffer, and
        // path takes the rewritten name.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing, and a failed removal is
        // ignored.
        std::filesystem::remove_all(path, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    std::string file(const std::string &name) const { return path + "/" + name; }

    void write(const std::string &name, const std::string &content) const {
        // Names may hold subfolders, such as "frames1/00000000.png", which are created first.
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name), std::ios::binary) << content;
    }

    // data.jsonl of the given lines, each ended by "\n".
    void writeLines(const std::vector<std::string> &lines) const {
        std::string text;
        for (const auto &line : lines) text += line + "\n";
        write("data.jsonl", text);
    }

    std::string read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string path;
};

} // namespace test_support

#endif
