#pragma once
// In-process device models on the scripted device, for the device families' tests where tgtd
// falls short: a tape drive with partitions, LOCATE / READ POSITION and AIT cartridge memory.

#include "scsi_script.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class scsi_TapeModel {
public:
  struct Options {
    std::vector<std::uint32_t> partitionsMB{64};  // partition sizes of the loaded cartridge
    std::uint8_t density = 0x30;                  // primary and secondary density code (AIT-1)
    bool aitMode = true;                          // page 0x31 byte 2 bit 7
    bool mic = true;                              // cartridge memory present (page 0x31 byte 4 bit 7)
    bool worm = false;                            // page 0x31 byte 4 bit 6
    std::uint16_t micSize = 4096;                 // bytes of note space
    std::uint32_t micSerial = 0x12AB000F;
  };

  explicit scsi_TapeModel(const Options& a_options);
  // Answers the device's commands from now on (INQUIRY: a Sony AIT drive).
  static void Install(const std::shared_ptr<scsi_TapeModel>& a_model, scsi_ScriptedDevice& a_dev);

  bool Answer(const scsi_Request& a_req, scsi_Reply& a_reply);

  void SetLoaded(bool a_loaded);
  unsigned GetPartition() const;
  std::size_t GetPosition() const;
  // Objects of a partition: true for a file mark, false for a block.
  std::vector<bool> GetLayout(unsigned a_partition) const;
  std::vector<std::uint8_t> GetNote() const;

private:
  struct Object {
    bool filemark;
    std::vector<std::uint8_t> data;
  };
  struct Partition {
    std::uint64_t capacity;  // bytes
    std::vector<Object> objects;
    std::uint64_t Used() const;
  };

  void Good(scsi_Reply& a_reply);
  void Check(scsi_Reply& a_reply, std::uint8_t a_key, std::uint8_t a_asc, std::uint8_t a_ascq,
             std::uint8_t a_flags = 0, std::int32_t a_info = 0);
  void DataIn(const scsi_Request& a_req, scsi_Reply& a_reply, const std::vector<std::uint8_t>& a_data);
  void Read(const scsi_Request& a_req, scsi_Reply& a_reply);
  void Write(const scsi_Request& a_req, scsi_Reply& a_reply);
  void Space(const scsi_Request& a_req, scsi_Reply& a_reply);
  void ModeSense(const scsi_Request& a_req, scsi_Reply& a_reply);
  void ModeSelect(const scsi_Request& a_req, scsi_Reply& a_reply);
  void LogSense(const scsi_Request& a_req, scsi_Reply& a_reply);
  void Partitions(const std::vector<std::uint32_t>& a_sizesMB);

  mutable std::mutex m_x;
  Options m_opt;
  bool m_loaded = true;
  std::vector<Partition> m_parts;
  unsigned m_part = 0;
  std::size_t m_pos = 0;
  std::vector<std::uint8_t> m_note;
};
