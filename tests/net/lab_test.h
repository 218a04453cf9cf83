// The fixture of a multi-machine test that makes its own lab: machines 1 to count, each with
// its host, removed with the test.
#pragma once

#include "tests/net/lab_host.h"
#include "tests/net/network_lab.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qltest
{
class CLabTest : public ::testing::Test
{
protected:
    // A lab with machines 1 to count; false (and the test to be skipped) without the rights.
    bool MakeLab(const std::string& tag, int subnet, int count)
    {
        m_lab = std::make_unique<CNetworkLab>(tag, subnet);
        if (!m_lab->Made())
            return false;
        for (int machine = 1; machine <= count; ++machine)
        {
            EXPECT_TRUE(m_lab->AddMachine(machine)) << "machine " << machine;
            m_hosts.push_back(std::make_unique<CLabHost>(*m_lab, machine));
        }
        return true;
    }
    CLabHost& Host(int machine) { return *m_hosts.at(static_cast<size_t>(machine - 1)); }
    std::string Mac(int machine) const { return m_lab->MacText(machine); }
    std::string Address(int machine) const { return m_lab->Address(machine); }

    // Declared first: the hosts go (and are killed if still running) before their network.
    std::unique_ptr<CNetworkLab> m_lab;
    std::vector<std::unique_ptr<CLabHost>> m_hosts;
};
} // namespace qltest
