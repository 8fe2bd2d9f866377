/*
 * Collects an alert's type and named parameters, renders them as one log line and as XML, and
 * hands both in a record to the registered sink or, when there is none, to tlx_alerts.log. Notify
 * and Push take the same route through Deliver. One mutex guards the sink pointer and the file,
 * and it stays locked while a sink runs, so a sink must not call Notify, Push or SetSink.
 * AlertCapture registers itself as the sink for its lifetime and then puts the previous one back,
 * so nested captures must end in reverse order.
 */
#include "tlx_alert.h"

#include <unistd.h>

#include <mutex>
#include <sstream>

#include "cmn_global.h"
#include "log_internal.h"

namespace tlx_Alert
{

const char* TypeName(int a_type)
{
    // Outside the table the name is empty; the number that both formats print beside it still
    // tells the type.
    if (a_type < 0 || static_cast<size_t>(a_type) >= enum_strings_size)
        return "";
    return enum_strings[a_type];
}

IAlertParameter::~IAlertParameter() = default;
IAlert::~IAlert() = default;

CAlertParameter::CAlertParameter(const char* a_name, const char* a_value)
    : mc_sName(a_name ? a_name : ""), mc_sValue(a_value ? a_value : "")
{
}

std::string CAlertParameter::mf_sName() const
{
    return mc_sName;
}
std::string CAlertParameter::mf_sValue() const
{
    return mc_sValue;
}
CAlertParameter::~CAlertParameter() = default;

CAlert::CAlert(NotificationType a_type) : mc_eType(a_type) {}

// Parameters belong to the alert once added: they must come from new, and the same pointer must
// not be added twice.
CAlert::~CAlert()
{
    for (IAlertParameter* p : mc_parameters)
        delete p;
}

NotificationType CAlert::mf_eType() const
{
    return mc_eType;
}

size_t CAlert::mf_nParameters() const
{
    return mc_parameters.size();
}

void CAlert::mf_AddParameter(IAlertParameter* a_param)
{
    // Dropping null here lets the formatters dereference the entries unchecked.
    if (a_param)
        mc_parameters.push_back(a_param);
}

void CAlert::mf_AddParameter(const char* a_name, const char* a_value)
{
    mf_AddParameter(new CAlertParameter(a_name, a_value));
}

static std::string Quote(const std::string& a_s)
{
    std::string r = "\"";
    for (char c : a_s)
    {
        if (c == '"' || c == '\\')
            r += '\\';
        // Line breaks become spaces, one for one, so a value cannot split the log line.
        if (c == '\n' || c == '\r')
            c = ' ';
        r += c;
    }
    return r + "\"";
}

static std::string XmlEscape(const std::string& a_s)
{
    std::string r;
    for (char c : a_s)
    {
        switch (c)
        {
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '&':
            r += "&amp;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += c;
        }
    }
    return r;
}

std::string CAlert::mf_sFormatAlert() const
{
    std::ostringstream os;
    os << TypeName(mc_eType) << '(' << static_cast<int>(mc_eType) << ')';
    for (const IAlertParameter* p : mc_parameters)
        os << ' ' << p->mf_sName() << '=' << Quote(p->mf_sValue());
    return os.str();
}

std::string CAlert::mf_sXMLFormatAlert() const
{
    std::ostringstream os;
    os << "<alert type=\"" << static_cast<int>(mc_eType) << "\" name=\"" << TypeName(mc_eType)
       << "\">";
    for (const IAlertParameter* p : mc_parameters)
        os << "<parameter name=\"" << XmlEscape(p->mf_sName()) << "\">" << XmlEscape(p->mf_sValue())
           << "</parameter>";
    os << "</alert>";
    return os.str();
}

std::string AlertRecord::Get(const std::string& a_name) const
{
    // With duplicate names the first one wins; a missing name and an empty value look the same.
    for (const auto& p : parameters)
        if (p.first == a_name)
            return p.second;
    return "";
}

namespace
{
struct State
{
    std::mutex mutex;
    AlertSink* sink = nullptr;
    log_AppendFile file;
};
State& Delivery()
{
    // Never deleted, so an alert raised while static objects are destroyed still finds a live
    // mutex and file.
    static State* s = new State;
    return *s;
}

int Deliver(const IAlert& a_alert)
{
    AlertRecord r;
    r.type = a_alert.mf_eType();
    // Another IAlert implementation arrives with text and XML but an empty parameter list.
    if (const auto* c = dynamic_cast<const CAlert*>(&a_alert))
        for (const IAlertParameter* p : c->mf_Parameters())
            r.parameters.emplace_back(p->mf_sName(), p->mf_sValue());
    r.text = a_alert.mf_sFormatAlert();
    r.xml = a_alert.mf_sXMLFormatAlert();

    State& s = Delivery();
    std::lock_guard<std::mutex> l(s.mutex);
    if (s.sink)
    {
        s.sink->Deliver(r);
        return 0;
    }
    if (s.file.Append((g_cmn.dirs.log + "tlx_alerts.log").Str(),
                      log_TimeStamp(false) + "|" + r.text))
        return 0;
    if (!g_cmn.err.IsBroken())
        g_cmn.err.Write(log_WARNING, "Alert not delivered: " + r.text, nullptr, 0);
    return -1;
}
} // namespace

int Notify(const IAlert& a_alert)
{
    return Deliver(a_alert);
}

int Push(const IAlert& a_alert)
{
    return Deliver(a_alert);
}

// Waits for a delivery in progress, so on return the old sink is no longer in use here. Null sends
// alerts to the file again.
AlertSink* SetSink(AlertSink* a_sink)
{
    std::lock_guard<std::mutex> l(Delivery().mutex);
    AlertSink* old = Delivery().sink;
    Delivery().sink = a_sink;
    return old;
}

struct AlertCapture::Impl
{
    mutable std::mutex mutex;
    std::vector<AlertRecord> alerts;
};

AlertCapture::AlertCapture() : m_impl(new Impl), m_previous(SetSink(this)) {}

AlertCapture::~AlertCapture()
{
    // Unregister before the delete, as a concurrent Deliver may be using m_impl until SetSink
    // returns.
    SetSink(m_previous);
    delete m_impl;
}

void AlertCapture::Deliver(const AlertRecord& a_alert)
{
    std::lock_guard<std::mutex> l(m_impl->mutex);
    m_impl->alerts.push_back(a_alert);
}

std::vector<AlertRecord> AlertCapture::Alerts() const
{
    std::lock_guard<std::mutex> l(m_impl->mutex);
    return m_impl->alerts;
}

size_t AlertCapture::Count() const
{
    std::lock_guard<std::mutex> l(m_impl->mutex);
    return m_impl->alerts.size();
}

void AlertCapture::Clear()
{
    std::lock_guard<std::mutex> l(m_impl->mutex);
    m_impl->alerts.clear();
}

} // namespace tlx_Alert
