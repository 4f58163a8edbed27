// Runs the test application under the stand-in client in a fresh slot and
// collects what both left behind: the client's summary and transcript, the
// application's output lines and the slot's stderr.txt.
#pragma once

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_dir.h"

class CLIENT_RUN {
  public:
    TEST_DIR slot;
    std::vector<std::string> client_args;  // before "--"
    std::vector<std::string> app_steps;
    std::string app;         // default: the test application
    int client_status = -1;  // the client's own exit status
    std::string summary, transcript, output, stderr_txt;
    double seconds = 0;

    pid_t client_pid = -1;

    // Runs to completion (the client's --timeout bounds it); false on a
    // failure to start.
    bool run(double timeout = 60) { return start(timeout) && finish(); }

    bool start(double timeout = 60) {
        std::vector<std::string> argv = {KELDRUN_BINARY_DIR "/standins/client/kavro-client",
                                         "--slot", slot.path, "--timeout", std::to_string(timeout)};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(app.empty() ? KELDRUN_BINARY_DIR "/standins/client/kavro-test-app" : app);
        argv.insert(argv.end(), app_steps.begin(), app_steps.end());
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        std::string log = slot.at("client.log");
        client_pid = fork();
        if (client_pid == 0) {
            if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr))
                _exit(126);
            execv(args[0], args.data());
            _exit(127);
        }
        return client_pid > 0;
    }

    bool finish() {
        int status = 0;
        if (waitpid(client_pid, &status, 0) != client_pid) return false;
        client_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        summary = read("client_summary.json");
        transcript = read("client_transcript.jsonl");
        output = read("app_output.txt");
        stderr_txt = read("stderr.txt");
        return true;
    }

    // Waits up to `seconds` for a file of the slot to exist.
    bool wait_for_file(const std::string& name, double seconds) const {
        for (int i = 0; i < seconds * 50; i++) {
            if (access(slot.at(name).c_str(), F_OK) == 0) return true;
            usleep(20000);
        }
        return false;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(slot.at(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& text, const std::string& part) const {
        return text.find(part) != std::string::npos;
    }
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }
    // The application's "key=" line, without the key; "" when missing.
    std::string result(const std::string& key) const {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return "";
    }
    // All "key=" lines, in order.
    std::vector<std::string> results(const std::string& key) const {
        std::vector<std::string> all;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key + "=", 0) == 0) all.push_back(line.substr(key.size() + 1));
        }
        return all;
    }
    // Seconds after "@" in a result such as "1@30.2".
    static double at_seconds(const std::string& result) {
        size_t at = result.find('@');
        return at == std::string::npos ? -1 : atof(result.c_str() + at + 1);
    }
    // The key the client announced; its segment must be gone after the run.
    int announced_key() const {
        std::string init = read("init_data.xml");
        size_t at = init.find("<shm_key>");
        return at == std::string::npos ? 0 : atoi(init.c_str() + at + 9);
    }
    bool segment_removed() const {
        int key = announced_key();
        return key == 0 || key == -1 || shmget(key, 0, 0) < 0;
    }
    // The transcript line of a message, as the client recorded it.
    static std::string json(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n')
                out += "\\n";
            else if (c == '"' || c == '\\')
                out += std::string("\\") + c;
            else
                out += c;
        }
        return out;
    }
    // Time of the first transcript line holding channel and msg; -1 if none.
    double message_time(const std::string& channel, const std::string& msg) const {
        std::istringstream in(transcript);
        std::string want = "\"channel\":\"" + channel + "\",\"msg\":\"" + json(msg) + "\"";
        for (std::string line; std::getline(in, line);) {
            if (line.find(want) != std::string::npos) return atof(line.c_str() + 5);
        }
        return -1;
    }
};
