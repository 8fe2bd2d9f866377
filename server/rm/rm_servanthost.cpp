// The servant's side of resource scheduling: the adapter through which the queue reaches the
// servant and the database.
#include "i_rm_impl.h"
#include "rm_schedhost.h"

namespace
{

// Reaches the servant in three ways. Simple calls are forwarded, some selections run a dbo record
// on DB(), and others call the servant's operation through ipc_CALL_m and copy its CORBA result
// into a plain value, so the queue has no CORBA pointer to release.
class rm_ServantHost : public rm_SchedHost
{
public:
    explicit rm_ServantHost(i_ResourceManager_i* a_iRM) : m_iRM(a_iRM) {}

    // Null until the servant reports that it has started, so callers have to test the pointer;
    // DB() does this for the records run in this class.
    rm_DBThread* GetDBThread() override { return m_iRM->IsStarted() ? &m_iRM->DB() : nullptr; }
    bool IsIEStationLocked() override { return m_iRM->IsIEStationLocked(); }
    bool IsAutoCfgActive() override { return m_iRM->IsAutoCfgActive(); }
    bool IsCloudStartupComplete() override { return m_iRM->IsCloudStartupComplete(); }
    bool IsPoolPerLibraryOn() override
    {
        log_FUNC_CLS_m(rm_ServantHost, IsPoolPerLibraryOn);
        return ipc_CALL_m(m_iRM->IsPoolPerLibraryOn());
    }
    // The catalogue selections run their records directly: the same record the catalogue
    // operation runs, without the operation frame.
    tlx::i_MediaPool_t SelectMediaPoolbyUUID(const std::string& a_uuid) override
    {
        // Filled in place and returned by value; an exception from Execute leaves before the
        // return, so a partly filled pool does not get out.
        tlx::i_MediaPool_t pool;
        dbo_SelectMediaPoolbyUUID op(a_uuid, pool, DB());
        op.Execute();
        return pool;
    }
    tlx::i_CloudVolume_t SelectCloudVolumeByPoolKey(int32_t a_poolKey) override
    {
        tlx::i_CloudVolume_t cv;
        dbo_SelectCloudVolumeByPoolKey op(a_poolKey, cv, DB());
        op.Execute();
        return cv;
    }
    std::vector<uint32_t> SelectMediumStatusByPool(int32_t a_poolKey) override
    {
        tlx::i_MediumSeq_t media;
        dbo_SelectMediumByPool op(static_cast<uint32_t>(a_poolKey), media, DB());
        op.Execute();
        // Only the statuses are passed on, one per medium and in the order of the sequence. Two
        // media with the same status give two entries, so the size is the number of media
        // selected.
        std::vector<uint32_t> st;
        for (CORBA::ULong i = 0; i < media.length(); ++i)
        {
            st.push_back(static_cast<uint32_t>(media[i].status));
        }
        return st;
    }
    void CheckFreeMedia(int32_t a_mediumKey) override
    {
        m_iRM->CheckFreeMedia(static_cast<tlx::i_DBKey_t>(a_mediumKey));
    }
    int32_t CountDrivesAvailable(const std::string& a_libName) override
    {
        return m_iRM->CountDrivesAvailable(a_libName);
    }
    void UpdateNemlockKey(const cmn_nlInfo_t& a_info) override { m_iRM->UpdateNemlockKey(a_info); }
    void CheckNemlockChecksum(uint32_t a_checksum, const std::string& a_partUUID) override
    {
        m_iRM->CheckNemlockChecksum(a_checksum, a_partUUID);
    }
    // Read straight from the cache once it is configured; before that the operator step skips
    // its pass instead of waiting with the queue lock held.
    bool TryGetDriveHWInfo(std::vector<tlx::i_DriveHWInfo_t>& a_drives) override
    {
        if (!m_iRM->HWInfoCache().IsConfigured())
        {
            // a_drives is left as it was here, so the caller must look at the result before using
            // the list.
            return false;
        }
        a_drives = m_iRM->HWInfoCache().Drives();
        return true;
    }
    tlx::i_Medium_t SelectMediumByKey(uint32_t a_mediumKey) override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectMediumByKey);
        // The _var owns the returned record and frees it when the method ends. Returning m.in() by
        // value copies the record before that happens; a returned reference would dangle.
        tlx::i_Medium_t_var m = ipc_CALL_m(m_iRM->SelectMediumByKey(a_mediumKey));
        return m.in();
    }
    tlx::i_Medium_t SelectMedium(const std::string& a_barcode) override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectMedium);
        tlx::i_Medium_t_var m = ipc_CALL_m(m_iRM->SelectMedium(a_barcode.c_str()));
        return m.in();
    }
    tlx::i_MediumVol_t SelectMediumVol(const std::string& a_barcode, uint32_t a_volNr) override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectMediumVol);
        tlx::i_MediumVol_t_var v = ipc_CALL_m(m_iRM->SelectMediumVol(a_barcode.c_str(), a_volNr));
        return v.in();
    }
    std::vector<tlx::i_Medium_t> SelectAllMedia() override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectAllMedia);
        tlx::i_MediumSeq_t_var seq = ipc_CALL_m(m_iRM->SelectAllMedia());
        return ToVector<tlx::i_Medium_t>(seq.in());
    }
    std::vector<tlx::i_MediumVol_t>
    SelectAllMediumVolByBarcode(const std::string& a_barcode) override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectAllMediumVolByBarcode);
        tlx::i_MediumVolSeq_t_var seq =
            ipc_CALL_m(m_iRM->SelectAllMediumVolByBarcode(a_barcode.c_str()));
        return ToVector<tlx::i_MediumVol_t>(seq.in());
    }
    std::vector<tlx::i_MediumVol_t> SelectAllMediumVol() override
    {
        log_FUNC_CLS_m(rm_ServantHost, SelectAllMediumVol);
        tlx::i_MediumVolSeq_t_var seq = ipc_CALL_m(m_iRM->SelectAllMediumVol());
        return ToVector<tlx::i_MediumVol_t>(seq.in());
    }
    // Runs its record directly and thus needs a started servant: DB() throws otherwise.
    uint32_t GetLastMedSeqNum() override
    {
        uint32_t n = 0;
        dbo_GetLastMedSeqNum op(n, DB());
        op.Execute();
        return n;
    }

    void ReleaseRedundantResources(const tlx::i_ResourceList_t& a_resources) override
    {
        log_FUNC_CLS_m(rm_ServantHost, ReleaseRedundantResources);
        ipc_CALL_m(m_iRM->ReleaseRedundantResources(a_resources));
    }
    void ReleaseResource(const tlx::i_JobParams& a_jobParams,
                         const tlx::i_ResourceList_t& a_resources) override
    {
        log_FUNC_CLS_m(rm_ServantHost, ReleaseResource);
        ipc_CALL_m(m_iRM->ReleaseResource(a_jobParams, a_resources));
    }

private:
    // T has to be named by the caller, while S is deduced from the argument. The elements are
    // copied, so the vector stays valid after the _var has freed the sequence; an empty sequence
    // gives an empty vector.
    template <typename T, typename S> static std::vector<T> ToVector(const S& a_seq)
    {
        std::vector<T> v;
        v.reserve(a_seq.length());
        for (CORBA::ULong i = 0; i < a_seq.length(); ++i)
        {
            v.push_back(a_seq[i]);
        }
        return v;
    }
    // Asks GetDBThread each time instead of keeping the reference, so a host made before the
    // servant has started can be used once it has.
    rm_DBThread& DB()
    {
        rm_DBThread* db = GetDBThread();
        if (db == nullptr)
        {
            throw zyn_InternalError(ie_NYI, "The resource manager has no database thread");
        }
        return *db;
    }
    // Not owned: the host does not delete the servant, which must outlive it.
    i_ResourceManager_i* m_iRM;
};

rm_SchedHost* NewHost(i_ResourceManager_i* a_iRM)
{
    return new rm_ServantHost(a_iRM);
}

} // namespace

rm_Queue::rm_Queue(i_ResourceManager_i* a_iRM) : rm_Queue(NewHost(a_iRM), nullptr)
{
    // The delegated constructor has finished by now, with the host from NewHost as its argument.
    // Handing m_host to m_ownHost makes this queue the owner of the host it had made for itself.
    m_ownHost.reset(m_host);
}
