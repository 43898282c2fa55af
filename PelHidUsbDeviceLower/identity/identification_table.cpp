/*
 * Holds the per-product identification rows and the lookup over them. Each row gives the two
 * interface GUIDs and the read kind, plus the report ID that feature reads use and the word offset
 * and count. IdentificationFor returns the first row whose code matches and whose product ID is 0
 * or equal to the given ID, or null when no row matches.
 */
#include "PelHidUsbDeviceLower/identity/identification_table.h"

#include <array>

namespace pelhid {

namespace {

// Rows are grouped by read kind rather than sorted by code. Only codes 8, 9, 16 and 35 have two
// rows, each keyed by product ID, so row order never changes a lookup result. Codes 12 and 33 have
// caps2 rows but none here. Vendor-read and rim rows carry report ID 0, and code 38 is the only
// feature-read row with 0xF1, with its words starting at offset 1 instead of 4. W8 rows use a word
// count of 2, W4 and code 26 use 1, and rim rows use 0. Code 25's interface B is the same GUID as
// its caps2 interface GUID.
constexpr std::array<IdentificationRow, 27> kRows{{
    {4, 0, core::guid("{0F8D6B0D-D184-5057-F39C-77A05A2E87AA}"), core::guid("{D29F6E5B-8458-9A58-6F9D-369393B35D9E}"), ReadKind::R1, 0xF2, 0, 0},
    {7, 0, core::guid("{DB48629F-92CF-14A0-14DC-987A8780F8DA}"), core::guid("{F4285D60-5DDF-B9FD-E290-392C723155E2}"), ReadKind::R1, 0xF2, 0, 0},
    {5, 0, core::guid("{D881FF85-0155-4EFA-C2C1-66CC312D7227}"), core::guid("{DA3CA6DC-E4B0-88A5-6BC6-28C58617A27A}"), ReadKind::R5, 0x00, 0, 0},
    {8, 0x0405, core::guid("{DF85F2BC-4DE7-09EF-D5D4-01DB57EBEC10}"), core::guid("{60857BCB-B6D8-945D-BA0C-621FF6315063}"), ReadKind::R2, 0xF2, 0, 0},
    {8, 0x0406, core::guid("{4B027B5F-B855-8ED1-F861-88DE38779FD0}"), core::guid("{4C1735B0-F4BB-FEE0-108A-236FD7AB27F7}"), ReadKind::R2, 0xF2, 0, 0},
    {9, 0x0407, core::guid("{2A877C2A-EED1-9EC2-2F58-A877D3ECD380}"), core::guid("{69A43416-7D11-96CC-7913-278718F44412}"), ReadKind::R2, 0xF2, 0, 0},
    {9, 0x0408, core::guid("{54FA6C45-F2E6-8E10-3297-69D184A290CA}"), core::guid("{4D35D497-FAEC-FFAF-6AA9-FB4108A57FEE}"), ReadKind::R2, 0xF2, 0, 0},
    {10, 0, core::guid("{8FEC67E0-2F06-B70A-7BC2-7292B58A167F}"), core::guid("{7C93E996-2945-7798-D871-117D761D5556}"), ReadKind::R2, 0xF2, 0, 0},
    {16, 0x040A, core::guid("{AB0FC538-3AFA-70B6-359B-83BA15782D56}"), core::guid("{133B92D2-C70B-D86F-0BAD-ADEF178B3D67}"), ReadKind::R3, 0xF2, 0, 0},
    {16, 0x040B, core::guid("{38A00487-C94C-5539-6BC3-50064F4E7ED3}"), core::guid("{1DD5BF7C-9CCD-B35E-EA50-E55FE80397C1}"), ReadKind::R3, 0xF2, 0, 0},
    {21, 0, core::guid("{28D15583-BF70-BBF5-C879-A0888701EFC4}"), core::guid("{A2FD29C2-B0D8-0028-AE71-03DEDBD4156F}"), ReadKind::R4, 0xF2, 4, 2},
    {28, 0, core::guid("{050052DC-AF49-D6F0-00E6-79C39F77F2CD}"), core::guid("{E397B346-0237-F2C8-93B1-0F1CB783982F}"), ReadKind::R4, 0xF2, 4, 1},
    {29, 0, core::guid("{ADDC62F8-5B98-B40E-0504-3EAF6FA12DAC}"), core::guid("{93F80587-2D3E-6F43-D28B-9A16D1D60541}"), ReadKind::R4, 0xF2, 4, 1},
    {35, 0x0416, core::guid("{598570B0-AEF6-0F53-6C2B-3BC503A63DFC}"), core::guid("{FA72EC5A-3F53-B4B9-5B31-4722F9E95816}"), ReadKind::R4, 0xF2, 4, 1},
    {35, 0x0417, core::guid("{0647BE82-1CAB-0CF0-7D98-377CDEFF6A12}"), core::guid("{678C6CBB-9AAC-9459-989A-AF74D3B95B1E}"), ReadKind::R4, 0xF2, 4, 1},
    {38, 0, core::guid("{EF917E05-A8A0-D8D6-79D1-5CF76B8067B3}"), core::guid("{8D8E5AA9-017A-0EB7-3649-66D23FE51346}"), ReadKind::R4, 0xF1, 1, 1},
    {13, 0, core::guid("{8A001D21-CC9B-D837-8392-793CD4655473}"), core::guid("{AA7EA387-8DE2-0632-11CE-6CCDC5EE379F}"), ReadKind::W8, 0, 0, 2},
    {14, 0, core::guid("{9B1A37A6-B3F9-87C5-16DD-5CAE30F92BD6}"), core::guid("{96398608-B627-32A4-DFF1-45902BBAEA17}"), ReadKind::W8, 0, 0, 2},
    {18, 0, core::guid("{D4456E08-2A71-D846-20CD-0B1460B90284}"), core::guid("{205C503B-0265-6107-01B1-86364C46FA84}"), ReadKind::W8, 0, 0, 2},
    {19, 0, core::guid("{14286519-8BC6-DB93-2954-E34B2D45F1CD}"), core::guid("{98C7E33B-D700-B8F7-B4AD-A6DAB24511FB}"), ReadKind::W8, 0, 0, 2},
    {24, 0, core::guid("{B5CA544F-FBF5-6FD7-3A75-23BFFABB2B70}"), core::guid("{BEFF70EF-FEF7-AE49-820C-9B7E063C4986}"), ReadKind::W8, 0, 0, 2},
    {25, 0, core::guid("{E8495EAD-2A1F-2B47-2DDD-55BB21D378C2}"), core::guid("{F1562397-1178-4584-1733-E0D512C95329}"), ReadKind::W8, 0, 0, 2},
    {23, 0, core::guid("{A7252E7F-ED16-D6DF-C3B7-9875D9432BFD}"), core::guid("{17626DC5-80B5-7200-C3A6-E8F7F1A029FC}"), ReadKind::W4, 0, 0, 1},
    {26, 0, core::guid("{B3CBF09C-0907-E22B-C567-BD8B6EEDD19C}"), core::guid("{4FD03995-7646-29A7-9A2F-76055B168C85}"), ReadKind::W8OrW4ByBcdDevice, 0, 0, 1},
    {30, 0, core::guid("{B24A01AC-FEBD-CE34-AAE0-D197FEECC66F}"), core::guid("{174C0249-D43D-CFC3-582D-0C153760C44A}"), ReadKind::RIM, 0, 0, 0},
    {31, 0, core::guid("{5E522AA0-4932-A099-1FEF-B84822EE6316}"), core::guid("{2F28669B-08E9-02C0-DC43-B275B9D8C6A1}"), ReadKind::RIM, 0, 0, 0},
    {34, 0, core::guid("{3DE970D5-C308-9851-F09D-E8278DB43802}"), core::guid("{16BC028B-FCCF-8BB0-1E72-29865A7B9F74}"), ReadKind::RIM, 0, 0, 0},
}};

}  // namespace

// A view over static storage, valid for the driver's lifetime.
std::span<const IdentificationRow> identificationTable() { return kRows; }

// Unlike the caps2 lookup, this gives null both for an unknown code and for a known code with an
// unlisted product ID: code 16 with 0x040C and code 12 come back alike.
const IdentificationRow* IdentificationFor(ULONG productCode, USHORT productId) {
    for (const IdentificationRow& row : kRows) {
        if (row.productCode == productCode && (row.productId == 0 || row.productId == productId)) return &row;
    }
    return nullptr;
}

}  // namespace pelhid
