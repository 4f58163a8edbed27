// Eight jobs at once on one machine: eight slots, eight stand-in clients,
// one VirtualBox home shared by all as on a real host. Every job must end
// with 0 under its own VM name, see only its own messages, and leave no
// VM, disk, segment or process behind.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <memory>
#include <set>

#include "tests/e2e/fault_harness.h"

namespace {

const int JOBS = 8;

int host_port_in(const std::string& xml) {
    size_t at = xml.find("<host_port>");
    return at == std::string::npos ? 0 : atoi(xml.c_str() + at + 11);
}

int shm_key_in(const std::string& init_data) {
    size_t at = init_data.find("<shm_key>");
    return at == std::string::npos ? 0 : atoi(init_data.c_str() + at + 9);
}

TEST(Load, EightJobsShareOneVirtualBoxHome) {
    std::vector<std::unique_ptr<E2E_SLOT>> slots;
    for (int i = 0; i < JOBS; i++) {
        slots.emplace_back(new E2E_SLOT);
        E2E_SLOT& e = *slots.back();
        e.home = slots[0]->home;
        e.job(
            basic_job("<job_duration>12</job_duration><enable_network/>"
                      "<pf_guest_port>80</pf_guest_port>"));
    }
    std::vector<pid_t> clients;
    for (int i = 0; i < JOBS; i++) {
        clients.push_back(slots[i]->start({"--field", "result_name=job" + std::to_string(i)},
                                          {"--trickle", "4"}, 150));
    }
    for (int i = 0; i < JOBS; i++) {
        EXPECT_EQ(E2E_SLOT::wait_for(clients[i], 180), 0) << "client " << i;
    }

    std::set<int> ports;
    for (int i = 0; i < JOBS; i++) {
        E2E_SLOT& e = *slots[i];
        EXPECT_NE(e.summary().find("\"exit_status\":0"), std::string::npos)
            << "job " << i << ": " << e.summary() << "\n"
            << e.log();
        int port = host_port_in(e.read("vbox_port_forward.xml"));
        EXPECT_GT(port, 0) << "job " << i;
        ports.insert(port);
        // Each client was told its own job's port and no other.
        std::string transcript = e.transcript();
        for (int j = 0; j < JOBS; j++) {
            int other = host_port_in(slots[j]->read("vbox_port_forward.xml"));
            bool told = transcript.find("localhost:" + std::to_string(other)) != std::string::npos;
            EXPECT_EQ(told, i == j) << "job " << i << " and the port of job " << j;
        }
        EXPECT_GE(E2E_SLOT::count(transcript, "\"channel\":\"trickle_up\""), 1) << "job " << i;
        // The segment the client created is gone.
        int key = shm_key_in(e.read("init_data.xml"));
        EXPECT_NE(key, 0) << "job " << i;
        EXPECT_LT(shmget(key, 0, 0), 0) << "the segment of job " << i << " was left behind";
    }
    EXPECT_EQ(ports.size(), static_cast<size_t>(JOBS)) << "two jobs forwarded the same port";

    E2E_SLOT& any = *slots[0];
    std::string calls = any.calls();
    std::set<std::string> names;
    for (size_t at = calls.find("\"createvm\",\"--name\",\""); at != std::string::npos;
         at = calls.find("\"createvm\",\"--name\",\"", at + 1)) {
        size_t start = at + 21;
        names.insert(calls.substr(start, calls.find('"', start) - start));
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(JOBS));
    EXPECT_EQ(vms_registered(any), "") << "a VM was left registered";
    EXPECT_EQ(disks_registered(any), 0) << any.vboxmanage({"list", "hdds"});
    EXPECT_TRUE(E2E_SLOT::wait_until([&] { return vm_processes(any).empty(); }, 10));
}

}  // namespace
