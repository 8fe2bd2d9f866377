#pragma once

#include <cstdint>
#include <string>

// Barcode grammar (see README): [letters][digits][suffix], suffix = family letter + generation.
uint32_t tlx_GetMediaSequenceNr(std::string a_barcode);
std::string tlx_GetMediaType(std::string a_barcode);
std::string tlx_GetMediaBarcodeODA(std::string a_barcode);
bool tlx_IsBlankBarcode(std::string a_barcode);
bool tlx_IsBlankBackupBarcode(std::string a_barcode);

// Status words as text ("OPEN|CLOSED"); unnamed bits as hexadecimal, 0 as "NONE".
std::string tlx_MediaStatusToText(uint32_t a_bits);
std::string tlx_DriveStatusToText(uint32_t a_bits);

// Fixed family texts ("LTO", "UDO", ...); drive names are built from them.
std::string zyn_MediaFamilyToText(int a_family);
// Media type (zyn_MediaType_e value) to family (zyn_MediaFamily_e value) and generation.
int zyn_MediaTypeToFamily(int a_type);
int zyn_MediaTypeToGeneration(int a_type);
