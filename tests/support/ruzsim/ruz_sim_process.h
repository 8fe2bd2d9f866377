#pragma once
// The simulator program tlx-ruzsim as a child process of a test: started with its arguments and
// environment, asked for the status in the controller's form, and given operator commands on its
// standard input.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class ruz_SimProcess
{
public:
    // a_program: tlx-ruzsim; a_args after the program name; a_env added to the environment.
    ruz_SimProcess(const std::string& a_program, const std::vector<std::string>& a_args,
                   const std::map<std::string, std::string>& a_env);
    // Closes the input (the program ends) and reaps it.
    ~ruz_SimProcess();
    ruz_SimProcess(const ruz_SimProcess&) = delete;
    ruz_SimProcess& operator=(const ruz_SimProcess&) = delete;

    // The port it listens on, 0 when it did not start.
    unsigned Port() const { return m_port; }
    // One operator command ("open", "take A01" ...); its answer line.
    std::string Operator(const std::string& a_command);
    // The body of the status reply from a_address (IPv4) on Port(), asked in the client's form.
    std::string Status(const std::string& a_address) const;
    // One attribute of that reply ("bina02_lamp", "bin_lock" ...), "" when it is missing.
    std::string Attr(const std::string& a_address, const std::string& a_name) const;

private:
    std::string ReadLine();

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    unsigned m_port = 0;
};
