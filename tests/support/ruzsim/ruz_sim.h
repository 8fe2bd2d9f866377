#pragma once
// A loopback simulator of the RUZ-U10 library controller's web API: the six endpoints over a
// model of ten tray bins, the carrier, the station tray, the lamps and two drives, each drive slot
// linked to a device of the ODA drive backend so that a load makes that device see the cartridge.
// Replies can be scripted per endpoint; every request is recorded byte for byte. Requests not in
// the form the controller takes are refused with 400 and change nothing; an operator works the
// station tray (open, take, insert, close) as the library lets them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ruz_Bin
{
    std::string state = "none"; // "none", "existing", "error" or the cartridge identifier
    std::string info;           // base64 payload of an identified cartridge
    std::string lamp = "off";
};

struct ruz_Model
{
    ruz_Bin bins[10]; // A01-A05, B01-B05
    bool carrierHolding = false;
    bool trayOpen = false;
    bool locked = true;
    bool errorWarning = false;
    std::string preparation = "completed";
    int preparingMs = 1000; // the "preparing" phase after the tray closes
    std::string version = "01.02.03";
    std::string drive[2];       // identifier of the cartridge in drive slot 1001 and 1002
    std::string driveDevice[2]; // backend device linked to each drive slot
};

// One scripted reply of an endpoint.
struct ruz_Action
{
    enum Kind
    {
        CODE,        // answer with status `code` and a short body
        DELAY,       // wait `delayMs`, then answer normally
        BLACK_HOLE,  // read the request, never answer
        NON_HTTP,    // answer a line that is not HTTP
        BAD_XML,     // 200 with a document that is not well-formed
        PARTIAL_XML, // 200 with a document cut short
        OVERSIZED,   // 200 with a 2 MiB body
        ONE_CHUNK,   // normal answer, chunked in one chunk
        CHUNKS,      // normal answer, chunked in several chunks
        TO_CLOSE,    // normal answer without length, ended by the close
        NO_REASON,   // normal answer whose status line has no reason phrase ("HTTP/1.1 200")
        HELD_OPEN,   // status `code` and the start of a body without length; the connection stays
                     // open until the client closes it
        LARGE_ERROR, // status `code` with a 2 MiB body by length
    };
    Kind kind = CODE;
    int code = 500;
    int delayMs = 0;
    Kind form = CODE; // reply form of OVERSIZED: CODE (by length), ONE_CHUNK, CHUNKS or TO_CLOSE
};

class ruz_Simulator
{
public:
    // a_backendRoot: root of the ODA drive backend (empty: the default).
    explicit ruz_Simulator(const ruz_Model& a_model = ruz_Model(),
                           const std::string& a_backendRoot = "");
    ~ruz_Simulator();
    ruz_Simulator(const ruz_Simulator&) = delete;
    ruz_Simulator& operator=(const ruz_Simulator&) = delete;

    // Listens on a_bind:a_port (0: a free port); a_bind is an IPv4 address.
    void Start(std::uint16_t a_port = 0, const std::string& a_bind = "127.0.0.1");
    void Stop();
    std::uint16_t Port() const { return m_port; }
    // "<bind address>:<port>", also the Host that requests must name.
    std::string Address() const { return m_bind + ":" + std::to_string(m_port); }

    // a_count replies of a_path follow a_action.
    void Script(const std::string& a_path, const ruz_Action& a_action, int a_count = 1);
    void ClearScripts();

    ruz_Model GetModel() const;
    void SetModel(const ruz_Model& a_model);

    std::vector<std::string> Requests() const;
    int Count(const std::string& a_path) const;
    // Requests of a path's body only.
    std::vector<std::string> Bodies(const std::string& a_path) const;

    // Why each refused request was refused, in order: "method", "host", "content-type",
    // "length", "bin", "body" (after the path: "<path> <reason>").
    std::vector<std::string> Rejections() const;

    // The operator at the station: "open" (only when unlocked), "take <bin>", "insert <bin>
    // <id>[,<info>]" (only while open), "close" (then the "preparing" phase). Answers "ok ..." or
    // "refused: <why>".
    std::string Operator(const std::string& a_command);

    // The status reply of the current model (for tests).
    std::string StatusXml() const;

private:
    void AcceptLoop();
    void Serve(int a_fd);
    // The normal reply of a path: status code and body.
    std::pair<int, std::string> Handle(const std::string& a_path, const std::string& a_body);
    int Move(const std::string& a_from, const std::string& a_to);
    // Empty when the request is in the controller's form, else the reason of the 400.
    std::string Validate(const std::string& a_method, const std::string& a_target,
                         const std::string& a_path, const std::string& a_head,
                         const std::string& a_body, bool a_trueLength) const;
    // a_authority ("<host>:<port>") names this simulator: its port, and its address or a name of
    // it.
    bool NamesThis(const std::string& a_authority) const;
    // The preparation the library reports now (m_mutex held).
    std::string PreparationLocked() const;

    mutable std::mutex m_mutex;
    ruz_Model m_model;
    std::string m_backendRoot;
    std::map<std::string, std::deque<ruz_Action>> m_scripts;
    std::vector<std::string> m_requests;
    std::vector<std::string> m_rejections;
    std::chrono::steady_clock::time_point m_readyAt{}; // end of the preparing phase
    std::string m_bind = "127.0.0.1";
    std::map<std::string, int> m_counts;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::vector<std::thread> m_workers;
    std::vector<int> m_openFds;
};
