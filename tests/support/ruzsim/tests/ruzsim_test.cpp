// The simulator is as strict as the controller: requests outside the controller's form get 400,
// change nothing and are recorded; the station tray follows the operator and the lock.
#include "DiduHttp.h"
#include "DiduServiceProxy.h"
#include "ruz_sim.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace
{
const char* const c_status = "/webapi/jstatus.php";
const char* const c_move = "/webapi/joperation.php";
const char* const c_lamp = "/webapi/binlamp.php";
const char* const c_lock = "/webapi/bintraylock.php";

// The declaration at the front is 21 characters long; the case "move without declaration" cuts off
// exactly that much with substr(21).
std::string MoveBody(const std::string& a_from, const std::string& a_to)
{
    return "<?xml version=\"1.0\"?><operation><op from=\"" + a_from + "\" to=\"" + a_to +
           "\" /></operation>";
}
std::string LockBody(const std::string& a_state)
{
    return "<?xml version=\"1.0\"?><entry><entries><entryset lock=\"" + a_state +
           "\" /></entries></entry>";
}

// Flattens tray, lock, carrier, both drives and each bin's state and lamp into one string, so one
// comparison shows that a refused request changed none of them. Bin payloads and the preparation
// are not part of it.
std::string Text(const ruz_Model& a_m)
{
    std::string s = std::string(a_m.trayOpen ? "open" : "closed") + (a_m.locked ? " locked" : "") +
                    " carrier=" + (a_m.carrierHolding ? "holding" : "empty") +
                    " drives=" + a_m.drive[0] + "|" + a_m.drive[1];
    for (const ruz_Bin& b : a_m.bins)
        s += " " + b.state + ":" + b.lamp;
    return s;
}

// Each test gets its own simulator with cartridge ID1 in A01 and a preparing phase cut to 300 ms,
// which keeps the wait for its end short.
class RuzSim : public ::testing::Test
{
protected:
    RuzSim()
    {
        ruz_Model m;
        m.bins[0].state = "ID1";
        m.preparingMs = 300;
        m_sim = std::make_unique<ruz_Simulator>(m);
        m_sim->Start();
        // The client is made after Start because Address() contains the port, which is 0 until the
        // simulator listens.
        m_client.reset(Didu::HttpClient::CreateInstance(nullptr, m_sim->Address()));
    }
    // One request as the client builds it, then a_edit changes its header block and body.
    int Send(const std::string& a_method, const std::string& a_path, std::string a_body,
             const std::function<void(std::string&, std::string&)>& a_edit = nullptr)
    {
        // The header is built from the size of the unedited body, so an edit of either one can
        // make the announced length and the sent body disagree.
        std::string head = m_client->CreateHttpHeader(a_method, a_path, a_body.size());
        if (a_edit)
            a_edit(head, a_body);
        Didu::Request req;
        m_client->ConfigureRequest(req, head, a_body);
        Didu::Response resp;
        return static_cast<int>(m_client->Connect(resp, req, 3).GetStatusCode());
    }
    // Changes the first occurrence only. The assertion catches an edit whose text is no longer in
    // the header, as the request would otherwise go out in its correct form. Fatal assertions need
    // a function that returns void.
    static void Replace(std::string& a_text, const std::string& a_from, const std::string& a_to)
    {
        size_t p = a_text.find(a_from);
        ASSERT_NE(p, std::string::npos) << a_from;
        a_text.replace(p, a_from.size(), a_to);
    }
    std::unique_ptr<ruz_Simulator> m_sim;
    std::unique_ptr<Didu::HttpClient> m_client;
};
} // namespace

TEST_F(RuzSim, RequestsOutOfFormGet400AndChangeNothing)
{
    using Edit = std::function<void(std::string&, std::string&)>;
    // One request and the refusal it must cause. A null edit sends the client's own header, so the
    // fault is then in the method, path or body; reason is the word that follows the path in
    // Rejections().
    struct Case
    {
        const char* name;
        const char* method;
        const char* path;
        std::string body;
        Edit edit;
        const char* reason;
    };
    const std::string move = MoveBody("A01", "drive1");
    const std::string host = "Host: " + m_sim->Address();
    const Case cases[] = {
        {"GET to joperation", "GET", c_move, move, nullptr, "method"},
        {"POST to jstatus", "POST", c_status, "", nullptr, "method"},
        {"wrong Host port", "POST", c_move, move,
         [&](std::string& h, std::string&) { Replace(h, host, "Host: 127.0.0.1:1"); }, "host"},
        {"wrong Host address", "POST", c_move, move,
         [&](std::string& h, std::string&)
         { Replace(h, host, "Host: 127.0.0.2:" + std::to_string(m_sim->Port())); },
         "host"},
        {"no Host", "POST", c_move, move,
         [&](std::string& h, std::string&) { Replace(h, host + "\r\n", ""); }, "host"},
        {"another target host", "POST", c_move, move,
         [&](std::string& h, std::string&)
         { Replace(h, "http://" + m_sim->Address(), "http://other:80"); },
         "host"},
        {"wrong type", "POST", c_move, move,
         [](std::string& h, std::string&) { Replace(h, "application/xml", "text/plain"); },
         "content-type"},
        {"no type on GET", "GET", c_status, "",
         [](std::string& h, std::string&)
         { Replace(h, "Content-Type: application/xml; charset=utf-8\r\n", ""); },
         "content-type"},
        {"short length", "POST", c_move, move,
         [&](std::string& h, std::string&)
         {
             // Announces five bytes fewer than are sent, so the body runs past its length; the
             // "long length" case below announces three more than are sent.
             Replace(h, "Content-Length: " + std::to_string(move.size()),
                     "Content-Length: " + std::to_string(move.size() - 5));
         },
         "length"},
        {"no length", "POST", c_move, move,
         [&](std::string& h, std::string&)
         { Replace(h, "Content-Length: " + std::to_string(move.size()) + "\r\n", ""); },
         "length"},
        {"long length", "POST", c_move, move,
         [&](std::string& h, std::string&)
         {
             Replace(h, "Content-Length: " + std::to_string(move.size()),
                     "Content-Length: " + std::to_string(move.size() + 3));
         },
         "length"},
        {"a01", "POST", c_move, MoveBody("a01", "drive1"), nullptr, "bin"},
        {"DRIVE1 in a move", "POST", c_move, MoveBody("A01", "DRIVE1"), nullptr, "bin"},
        {"a01 lamp", "POST", c_lamp,
         "<?xml version=\"1.0\"?><entry><entries><entryset lighting=\"blinking\" bin_id=\"a01\" "
         "/></entries></entry>",
         nullptr, "bin"},
        {"LOCK upper case", "POST", c_lock, LockBody("LOCK"), nullptr, "body"},
        {"move without declaration", "POST", c_move, move.substr(21), nullptr, "body"},
    };
    // One snapshot serves the whole loop: as no case may change the model, each is compared with
    // the state before the first.
    const std::string before = Text(m_sim->GetModel());
    size_t rejected = 0;
    for (const Case& c : cases)
    {
        EXPECT_EQ(Send(c.method, c.path, c.body, c.edit), 400) << c.name;
        EXPECT_EQ(Text(m_sim->GetModel()), before) << c.name;
        std::vector<std::string> r = m_sim->Rejections();
        // The count must grow by exactly one per case, which also ensures that r.back() belongs to
        // this request and not to an earlier one. It is fatal because the later counts would be
        // off as well.
        ASSERT_EQ(r.size(), ++rejected) << c.name;
        EXPECT_EQ(r.back(), std::string(c.path) + " " + c.reason) << c.name;
    }
    EXPECT_EQ(m_sim->Requests().size(), rejected);
    // The same requests in the client's own form are taken.
    EXPECT_EQ(Send("GET", c_status, ""), 200);
    // This is the body that most cases above sent with a fault. That it now loads ID1 shows that
    // the faults caused the refusals and that A01 still held its cartridge.
    EXPECT_EQ(Send("POST", c_move, move), 200);
    EXPECT_EQ(m_sim->GetModel().drive[0], "ID1");
    EXPECT_EQ(m_sim->Rejections().size(), rejected);
}

TEST_F(RuzSim, TrayFollowsOperatorLockAndPreparation)
{
    // The steps form one sequence: each starts from the state the one before it left, so they
    // cannot be reordered or run alone. The fields after expected are the state once the step is
    // done.
    struct Step
    {
        const char* name;
        std::function<std::string()> act; // an operator answer or an HTTP status
        std::string expected;
        bool trayOpen, locked;
        const char* preparation;
    };
    // Both helpers return a closure that runs later, in the loop. This one keeps only the pointer,
    // which is enough for string literals.
    auto op = [&](const char* a_cmd) { return [this, a_cmd] { return m_sim->Operator(a_cmd); }; };
    // The path and body are captured by value, since the parameters are gone by the time the
    // closure runs.
    auto http = [&](const char* a_path, std::string a_body)
    { return [this, a_path, a_body] { return std::to_string(Send("POST", a_path, a_body)); }; };
    const Step steps[] = {
        {"open while locked", op("open"), "refused: the tray is locked", false, true, "completed"},
        {"take while closed", op("take A01"), "refused: the tray is closed", false, true,
         "completed"},
        {"unlock", http(c_lock, LockBody("unlock")), "200", false, false, "completed"},
        {"open", op("open"), "ok open", true, false, "completed"},
        {"open twice", op("open"), "refused: the tray is open", true, false, "completed"},
        {"lock while open stays unlocked", http(c_lock, LockBody("lock")), "200", true, false,
         "completed"},
        {"move while open", http(c_move, MoveBody("A01", "drive1")), "409", true, false,
         "completed"},
        {"take", op("take A01"), "ok take A01 ID1", true, false, "completed"},
        {"take an empty bin", op("take A01"), "refused: A01 is empty", true, false, "completed"},
        {"insert", op("insert B02 ID7,AQID"), "ok insert B02 ID7", true, false, "completed"},
        {"insert a filled bin", op("insert B02 ID8"), "refused: B02 is filled", true, false,
         "completed"},
        {"insert without cartridge", op("insert B03"), "refused: no cartridge", true, false,
         "completed"},
        {"close", op("close"), "ok close", false, false, "preparing"},
        {"move while preparing", http(c_move, MoveBody("B02", "drive2")), "409", false, false,
         "preparing"},
    };
    for (const Step& s : steps)
    {
        const ruz_Model before = m_sim->GetModel();
        EXPECT_EQ(s.act(), s.expected) << s.name;
        ruz_Model m = m_sim->GetModel();
        EXPECT_EQ(m.trayOpen, s.trayOpen) << s.name;
        EXPECT_EQ(m.locked, s.locked) << s.name;
        // The preparation is read from the status reply, which reports it as of now. The last two
        // steps expect "preparing", so both must finish within 300 ms of the close.
        EXPECT_NE(m_sim->StatusXml().find(std::string("preparation=\"") + s.preparation + "\""),
                  std::string::npos)
            << s.name;
        // A 409 answers a well-formed request that the library's present state does not allow. It
        // must leave the model alone, and it does not count as a rejection, as the last check of
        // this test shows.
        if (s.expected == "409")
        {
            EXPECT_EQ(Text(m), Text(before)) << s.name;
        }
    }
    EXPECT_EQ(m_sim->GetModel().bins[0].state, "none");
    // A01 to A05 are bins 0 to 4 and B01 to B05 are 5 to 9, so B02 is index 5 + 2 - 1 = 6.
    EXPECT_EQ(m_sim->GetModel().bins[6].state, "ID7");
    EXPECT_EQ(m_sim->GetModel().bins[6].info, "AQID");
    // After the preparing phase the library is ready and moves again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The 400 ms slept exceed the 300 ms phase set by the fixture, so the move refused in the last
    // step is now taken.
    EXPECT_NE(m_sim->StatusXml().find("preparation=\"completed\""), std::string::npos);
    EXPECT_EQ(Send("POST", c_move, MoveBody("B02", "drive2")), 200);
    EXPECT_EQ(m_sim->GetModel().drive[1], "ID7");
    EXPECT_TRUE(m_sim->Rejections().empty());
}

// The client's cache sees the open tray's lock reply as "unlock".
TEST_F(RuzSim, LockOfAnOpenTrayAnswersUnlock)
{
    // Unlocks through the model rather than by a request, because the operator can open the tray
    // only when it is unlocked.
    ruz_Model m = m_sim->GetModel();
    m.locked = false;
    m_sim->SetModel(m);
    ASSERT_EQ(m_sim->Operator("open"), "ok open");
    Didu::StatusCache cache;
    Didu::ServiceProxy proxy;
    proxy.ConfigureServiceProxy(m_client.get(), &cache);
    // Starts from the opposite of the expected value, so only the reply can turn it to false. The
    // call itself still counts as successful, although the tray did not lock.
    cache.m_isIEStaionLocked = true;
    EXPECT_TRUE(
        proxy.HttpPostBinTrayLockStatus(Didu::TrayLockStatus::LOCK).IsLastOperationSucceed());
    EXPECT_FALSE(cache.m_isIEStaionLocked);
    EXPECT_FALSE(m_sim->GetModel().locked);
}
