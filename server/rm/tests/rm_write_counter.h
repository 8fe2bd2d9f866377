/*
 * Puts a counting layer over whichever servant class is given as Base: each overridden operation
 * raises one shared counter and then hands its arguments on to Base, whose effect, changed
 * arguments and exceptions reach the caller as they are.
 */
#pragma once
// A servant whose catalogue changes through its own operations are counted: libraries, drives,
// drive hosts, slots and media (add, update, remove). Used by the hardware-configuration tests
// and the hardware benchmark.

#include <atomic>

#include "i_rm_impl.h"

template <class Base> class rm_WriteCounting : public Base
{
public:
    // i_Component_i is a virtual base, so the most derived class constructs it and the initialiser
    // in Base is ignored; a class derived from this one has to name it again.
    rm_WriteCounting() : i_Component_i(nullptr) {}
    void UpdateLibrary(const tlx::i_Library_t& a_l) override
    {
        // Counted before Base runs, so a refused call counts as well: two updates of which one
        // throws give 2.
        ++m_writes;
        Base::UpdateLibrary(a_l);
    }
    void UpdateDrive(const tlx::i_Drive_t& a_d) override
    {
        ++m_writes;
        Base::UpdateDrive(a_d);
    }
    void AddLibrary(tlx::i_Library_t& a_l) override
    {
        ++m_writes;
        Base::AddLibrary(a_l);
    }
    void AddDrive(tlx::i_Drive_t& a_d) override
    {
        ++m_writes;
        Base::AddDrive(a_d);
    }
    void RemoveLibrary(const char* a_n) override
    {
        ++m_writes;
        Base::RemoveLibrary(a_n);
    }
    void RemoveDrive(const char* a_n) override
    {
        ++m_writes;
        Base::RemoveDrive(a_n);
    }
    void AddSlot(tlx::i_Slot_t& a_s) override
    {
        ++m_writes;
        Base::AddSlot(a_s);
    }
    void UpdateSlot(const tlx::i_Slot_t& a_s) override
    {
        ++m_writes;
        Base::UpdateSlot(a_s);
    }
    void RemoveSlot(const char* a_addr, const char* a_lib, tlx::i_Type_t a_type) override
    {
        ++m_writes;
        Base::RemoveSlot(a_addr, a_lib, a_type);
    }
    void AddDriveHost(tlx::i_DriveHost_t& a_h) override
    {
        ++m_writes;
        Base::AddDriveHost(a_h);
    }
    void UpdateDriveHost(const tlx::i_DriveHost_t& a_h) override
    {
        ++m_writes;
        Base::UpdateDriveHost(a_h);
    }
    void RemoveDriveHost(const char* a_d, const char* a_h) override
    {
        ++m_writes;
        Base::RemoveDriveHost(a_d, a_h);
    }
    void UpdateMedium(const tlx::i_Medium_t& a_m) override
    {
        ++m_writes;
        Base::UpdateMedium(a_m);
    }
    // Atomic because operations may arrive on several threads at once; it starts at 0 and is never
    // reset here.
    std::atomic<int> m_writes{0};
};
