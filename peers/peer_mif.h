/*
 * Declares a servant whose behaviour lives outside it: it keeps just a reference to a script and
 * one default key. A test sets up the script and, if wanted, the key, then activates the servant
 * and later reads the recorded calls from the script.
 */
#pragma once

// Stand-in of the management daemon (tlx::i_ManagementInterface). Every operation records its
// call in the script and runs in the servant frame; answers come from the script or the defaults.
#include <optional>
#include <vector>

#include "i_mif.h"
#include "peer_script.h"

class peer_MIF_i : public virtual POA_tlx::i_ManagementInterface
{
public:
    // The answer of GetWrapperKey: the key, or nullopt for "not delivered" (false).
    using KeyAnswer = std::optional<std::vector<unsigned char>>;

    // Keeps a reference without taking ownership, so the script must outlive the servant.
    explicit peer_MIF_i(peer_Script& a_script) : m_script(a_script) {}
    // Default answer of GetWrapperKey when the script has none.
    void SetWrapperKey(const KeyAnswer& a_key) { m_wrapperKey = a_key; }

    void AbortJob(CORBA::ULongLong a_jobID) override;
    void AbortAllPendingJobs() override;
    void AbortPolling() override;
    void CheckForJobAborts() override;
    // The returned pointer passes to the caller, as it does for ShowSystemCfgGUI. With nothing
    // scripted it points to a default-constructed list, not to null.
    tlx::i_JobList_t* GetAllAdminJobs() override;
    tlx::i_Count_t GetAllJobsCount() override;
    // a_uims is part of the interface only; the implementation neither calls it nor records it.
    void DisableJobs(const char* a_partName, CORBA::ULong a_jobType,
                     tlx::i_UIMessageServer_ptr a_uims) override;
    void EnableJobs(const char* a_partName, CORBA::ULong a_jobType,
                    tlx::i_UIMessageServer_ptr a_uims) override;
    void FormatAndInitMedium(tlx::i_UIMessageServer_ptr a_uims, CORBA::Boolean a_format,
                             CORBA::Boolean a_init, CORBA::Boolean a_force, const char* a_barcode,
                             const tlx::i_VolNumList_t& a_volNums) override;
    void InitMediumVol(tlx::i_UIMessageServer_ptr a_uims, CORBA::Boolean a_reuseMedia,
                       CORBA::ULong a_mediumKey, CORBA::Long a_volNum) override;
    void ScanMedium(tlx::i_UIMessageServer_ptr a_uims, const char* a_barcode) override;
    void ReadSector(tlx::i_UIMessageServer_ptr a_uims, const char* a_barcode,
                    CORBA::Long a_medVolNr, CORBA::ULong a_blockOffset) override;
    void MarkMediumEntered(const char* a_barcode, const char* a_barcode2,
                           const tlx::i_Slot_t& a_slot, CORBA::Long a_poolType) override;
    void CheckProtection(const char* a_partName, const char* a_barcode,
                         tlx::i_UIMessageServer_ptr a_uims) override;
    void TrigMigration(const char* a_partName, tlx::i_UIMessageServer_ptr a_uims) override;
    void TrigOfflineRecalls(const char* a_partName) override;
    void UpdateDriveInventory(const char* a_driveName, CORBA::Boolean a_flag1,
                              CORBA::Boolean a_flag2) override;
    void RestartBackgroundRecall() override;
    tlx::i_CfgServerGUI_t* ShowSystemCfgGUI(CORBA::Long a_flags) override;
    // Returns true with the key bytes in a_key, or false with an empty sequence.
    CORBA::Boolean GetWrapperKey(tlx::i_CryptKey_t_out a_key) override;

private:
    // May be shared with other servants; calls are then told apart by operation name alone.
    peer_Script& m_script;
    // Starts as nullopt, so GetWrapperKey answers false until SetWrapperKey or the script provides
    // a key.
    KeyAnswer m_wrapperKey;
};
