#pragma once
// The medium in a back-end agent's drive: abstract base of the device families. It owns its
// volumes (volume n is element n-1), knows the current volume, the write-once flags, the raw
// family and type codes and the barcode, which it also keeps in an AIT cartridge memory.

#include "bea_types.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class bea_Volume;
class bea_MediumMemory;

class bea_Medium
{
public:
    virtual ~bea_Medium();
    bea_Medium(const bea_Medium&) = delete;
    bea_Medium& operator=(const bea_Medium&) = delete;

    const std::string& GetBarcode() const { return m_barcode; }
    const std::string& GetSerialNumber() const { return m_serialNum; }
    void SetBarcode(const std::string& a_barcode);
    UInt32_t GetMediumKey() const { return m_mediumKey; }
    void SetMediumKey(UInt32_t a_key) { m_mediumKey = a_key; }
    UInt32_t GetMediumFamily() const { return m_mediumFamily; }
    UInt32_t GetMediumType() const { return m_mediumType; }
    UInt32_t GetSize() const { return m_size; }
    const std::string& GetPoolName() const { return m_poolName; }
    bool IsWORM() const { return m_worm; }
    bool IsCWO() const { return m_cwo; }
    bool IsMedTypeForced() const { return m_forcedType; }

    UInt32_t GetVolumeCount() const { return UInt32_t(m_volumes.size()); }
    // Volume by number (from 1); zyn_Error 4 for 0 or a number past the last, 11008 when the
    // medium has no volumes.
    bea_Volume* GetVolume(UInt32_t a_volNum);
    bea_Volume* GetCurrentVolume() { return GetVolume(m_currentVolume); }
    UInt32_t GetCurVolNumber() const { return m_currentVolume; }
    // 0 without volumes, else the system volume number of the first volume's information.
    UInt32_t GetSysVolNumber();

    bea_MediumMemory* GetMediumMem() { return m_mediumMem; }
    bool IsMediumMemDetected() const;
    bool IsMediumMemValid() const;

    virtual void Init() = 0;
    virtual void ChangeVolume(UInt32_t a_volNum, UInt32_t a_pos) = 0;
    virtual UInt32_t ReadCurrentVolume() = 0;
    virtual void SetDirty(bool a_flag) = 0;
    virtual bool IsDirty() = 0;
    virtual void Format(std::vector<UInt32_t> a_volSizes) = 0;
    virtual void AppendVolume(UInt32_t a_volSize) = 0;
    // Resource-manager codes (zyn_MediaType_e, zyn_MediaFamily_e) of the raw tape codes.
    virtual Int32_t GetRMType();
    virtual Int32_t GetRMFamily();

    // The drive let go of the medium (closed, or replaced it at a reopening): a thread that still
    // holds it must not reach the device through it any more. Waits for a running Use.
    void Detach();
    bool IsDetached() const;
    // One block operation of a data-movement thread on the medium: zyn_Error 22 when the drive
    // let go of it; a Detach waits until the operation ends.
    class Use
    {
    public:
        explicit Use(const bea_Medium& a_medium);
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        std::shared_lock<std::shared_mutex> m_lock;
    };

protected:
    bea_Medium();
    virtual void Refresh() = 0;

    void SetSize(UInt32_t a_size) { m_size = a_size; }
    void SetWORM(bool a_isWorm, bool a_forced);
    void SetCWO(bool a_isCWO, bool a_forced);
    // zyn_Error 4 for 0; the current volume is then unchanged.
    void SetCurrentVolume(UInt32_t a_volNum);
    void SetMediumMem(bea_MediumMemory* a_mem) { m_mediumMem = a_mem; }
    // Takes ownership; volumes are added in number order.
    void AddVolume(bea_Volume* a_volume);
    void DeleteVolumes();

    static const char* const s_className;

    std::string m_barcode;
    std::string m_serialNum;
    UInt32_t m_mediumFamily = 0;
    UInt32_t m_mediumType = 0;
    UInt32_t m_mediumKey = 0;
    std::string m_poolName;

private:
    bool m_worm = false;
    bool m_cwo = false;
    bool m_forcedType = false;
    UInt32_t m_size = 0;
    UInt32_t m_currentVolume = 0;
    std::vector<std::unique_ptr<bea_Volume>> m_volumes;
    bea_MediumMemory* m_mediumMem = nullptr;
    mutable std::shared_mutex m_use_x;
    bool m_detached = false; // under m_use_x
};

// Copies a text into a fixed-width field of an on-media record: cut to the width, a NUL behind
// it when it is shorter.
void bea_CopyField(char* a_field, std::size_t a_width, const std::string& a_text);
// A fixed-width text field up to its first NUL, at most a_width characters.
std::string bea_FieldText(const char* a_field, std::size_t a_width);
