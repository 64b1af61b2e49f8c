#pragma once

struct Structure;

// Builds the structure from its File_with_structure (P1, or CIF and xyz through "temp_P1.p1"), with
// supercell, doping and species table. The working list is built later, once every structure is loaded.
void load_structure(Structure& structure);
