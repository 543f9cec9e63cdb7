/*
 * Compares the unit text that MakeServiceUnit builds from a descriptor and an environment with a
 * full expected text, so a change to a directive, to the order or to a blank line shows here. The
 * other cases cover paths that are refused and the names ServiceStateName gives to state numbers.
 */
#include "server/service_host.h"

#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(ServiceUnitTest, PathsAreQuotedAndEscapedForSystemd) {
  ServiceDescriptor descriptor;
  descriptor.name = "Name";
  descriptor.display_name = "Server 100%";
  ServiceEnvironment environment;
  // Inside the quoted ExecStart argument a quote becomes \", a backslash \\, a dollar $$ and a
  // percent %%, so systemd expands neither $HOME nor %n.
  environment.executable = R"(/opt/a b/"q"\$HOME%n/server)";
  environment.parameters_path = "/etc/p%d.json";
  environment.working_directory = "/var/lib/50% data";
  EXPECT_EQ(MakeServiceUnit(descriptor, environment),
            "[Unit]\nDescription=Server 100%%\n"
            "Wants=network-online.target\nAfter=network-online.target\n"
            "StartLimitIntervalSec=600\nStartLimitBurst=5\n\n"
            "[Service]\nType=notify\n"
            R"(ExecStart="/opt/a b/\"q\"\\$$HOME%%n/server" --service )"
            R"("--param=/etc/p%%d.json")"
            "\nWorkingDirectory=/var/lib/50%% data\nRestart=on-failure\n"
            "RestartSec=30\nTimeoutStopSec=60\n\n"
            "[Install]\nWantedBy=multi-user.target\n");

  // Without a parameters file given nor a known folder, neither line shows.
  environment.parameters_path.clear();
  environment.working_directory.clear();
  const std::string plain = MakeServiceUnit(descriptor, environment);
  EXPECT_EQ(plain.find("--param"), std::string::npos);
  EXPECT_EQ(plain.find("WorkingDirectory"), std::string::npos);
}

TEST(ServiceUnitTest, ControlCharacterInAPathFails) {
  ServiceDescriptor descriptor;
  descriptor.name = "Name";
  ServiceEnvironment environment;
  // A newline left in would end the ExecStart line and begin a directive of its own. 0x7f lies
  // above the printable characters, so a test for codes below 0x20 alone would miss it.
  for (const char* path : {"/opt/a\nExecStartPre=/bin/evil", "/opt/\t", "/\x7f"}) {
    environment.executable = path;
    EXPECT_THROW(MakeServiceUnit(descriptor, environment), std::runtime_error)
        << path;
  }
}

TEST(ServiceUnitTest, StateNames) {
  const std::pair<int, const char*> cases[] = {
      {1, "SERVICE_STOPPED"},      {2, "SERVICE_START_PENDING"},
      {3, "SERVICE_STOP_PENDING"}, {4, "SERVICE_RUNNING"},
      {7, "SERVICE_PAUSED"},       {0, "UNKNOWN_0"},
      {42, "UNKNOWN_42"}};
  for (const auto& [state, name] : cases) EXPECT_EQ(ServiceStateName(state), name);
}

}  // namespace
