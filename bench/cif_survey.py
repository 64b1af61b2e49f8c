#!/usr/bin/python3
"""Reference side of cif_survey.sh: the unit cell of a CIF file as gemmi reads it.

  cif_survey.py label CIF          prints the label of the first atom site, the absorber of the run (of
                                   any data block, or a guess from the text when gemmi cannot read it)
  cif_survey.py compare CIF XYZ    compares the real atoms of talq's start.xyz (a 1x1x1 supercell), or
                                   of the temp_P1.p1 its CIF reader wrote, with the cell gemmi gives;
                                   prints one line, exit 0 equal, 1 different

Exit 3: gemmi cannot read the file; the survey cannot judge it. A file whose blocks hold no atom sites,
or whose block read holds no symmetry operations, is no structure: talq ought to refuse it, so any atoms
it reads differ.

The reference is the file's first data block that holds atom sites (its first block when none does),
its atom sites in file order and its own list of symmetry operations (not the space-group name, which talq does not read). Every operation is applied to every
site and the result wrapped into the cell; an image within DUPLICATE of one kept before it is the same
atom, so a site that two labels share (mixed occupancy) keeps the label that comes first in the file.
"""

import math
import sys
from collections import Counter

import gemmi

DUPLICATE = 0.01  # angstrom: images closer than this are one atom
MATCH = 0.02      # angstrom: talq's atom and gemmi's are the same


class NoReference(Exception):
    pass


class NoStructure(Exception):
    pass


def read_document(path):
    try:
        return gemmi.cif.read_file(path)
    except Exception as error:  # gemmi's parse errors are plain ValueError or RuntimeError
        raise NoReference(f"gemmi cannot read it: {error}") from error


def site_label(site):
    return site.label or site.type_symbol


def operations(block):
    for tag in ("_space_group_symop_operation_xyz", "_symmetry_equiv_pos_as_xyz"):
        values = list(block.find_values(tag))
        if values:
            try:
                return [gemmi.Op(gemmi.cif.as_string(v)) for v in values]
            except Exception as error:
                raise NoReference(f"gemmi cannot read a symmetry operation: {error}") from error
    return None


class Cell:
    def __init__(self, cell):
        self.cell = cell
        self.orth = cell.orthogonalization_matrix.tolist()

    def distance(self, p, q):
        """Between two fractional positions, to the nearest periodic copy."""
        d = [a - b - round(a - b) for a, b in zip(p, q)]
        return math.sqrt(sum(sum(self.orth[i][j] * d[j] for j in range(3)) ** 2 for i in range(3)))

    def fractional(self, x, y, z):
        f = self.cell.fractionalize(gemmi.Position(x, y, z))
        return [f.x, f.y, f.z]


def small_structure(block):
    try:
        return gemmi.make_small_structure_from_block(block)
    except Exception as error:
        raise NoReference(f"gemmi cannot make a structure of it: {error}") from error


def reference_cell(path):
    doc = read_document(path)
    if len(doc) == 0:
        raise NoStructure("the file holds no data block")
    # talq reads the first block that holds atom sites (journal files often open with a block of
    # publication data only), or the first block when none does.
    with_sites = [b for b in doc if len(list(b.find_values("_atom_site_fract_x"))) > 0]
    block = with_sites[0] if with_sites else doc[0]
    structure = small_structure(block)
    if not structure.sites:
        raise NoStructure(f"the data block read ({block.name}) holds no atom sites")
    ops = operations(block)
    if ops is None:
        raise NoStructure(f"the data block read ({block.name}) holds no symmetry operations")
    cell = Cell(structure.cell)
    atoms = []  # (label, element, fractional position in [0, 1))
    for site in structure.sites:
        for op in ops:
            position = [p - math.floor(p) for p in op.apply_to_xyz([site.fract.x, site.fract.y, site.fract.z])]
            if all(cell.distance(position, kept) >= DUPLICATE for _, _, kept in atoms):
                atoms.append((site_label(site), site.element.name, position))
    return cell, atoms


def p1_atoms(p1_path):
    """The atoms of the P1 file the CIF reader writes, in angstrom: its cell vectors, scale, "Direct"."""
    with open(p1_path) as p1:
        lines = p1.read().splitlines()
    scale = float(lines[1].split()[0])
    vectors = [[scale * float(v) for v in lines[2 + i].split()[:3]] for i in range(3)]
    total = sum(int(n) for n in lines[6].split())
    atoms = []
    for line in lines[8 : 8 + total]:
        words = line.split()
        f = [float(v) for v in words[:3]]
        x, y, z = (sum(f[i] * vectors[i][k] for i in range(3)) for k in range(3))
        atoms.append((words[3], x, y, z))
    return atoms


def talq_atoms(xyz_path):
    if xyz_path.endswith(".p1"):
        return p1_atoms(xyz_path)
    with open(xyz_path) as xyz:
        lines = xyz.read().splitlines()
    total = int(lines[0].split()[0])
    comment = lines[1].split()
    real = total
    if len(comment) > 1 and comment[0] == "#First":
        real = int(comment[1])
    atoms = []
    for line in lines[2 : 2 + real]:
        words = line.split()
        atoms.append((words[0], float(words[1]), float(words[2]), float(words[3])))
    return atoms


def compare(cif_path, xyz_path):
    produced = talq_atoms(xyz_path)
    try:
        cell, reference = reference_cell(cif_path)
    except NoStructure as reason:
        return False, f"talq read {len(produced)} atoms where {reason}"
    element_of = {label: element for label, element, _ in reference}
    ours = Counter(element_of.get(label, "?" + label) for label, *_ in produced)
    theirs = Counter(element for _, element, _ in reference)

    unmatched = []
    free = {}
    for index, (label, _, position) in enumerate(reference):
        free.setdefault(label, []).append(index)
    for label, x, y, z in produced:
        position = cell.fractional(x, y, z)
        candidates = free.get(label, [])
        best = min(candidates, key=lambda i: cell.distance(position, reference[i][2]), default=None)
        if best is None or cell.distance(position, reference[best][2]) >= MATCH:
            unmatched.append(f"{label} at {x:g} {y:g} {z:g}")
        else:
            candidates.remove(best)
    missing = [f"{reference[i][0]} at " + " ".join(f"{p:.4f}" for p in reference[i][2])
               for indices in free.values() for i in indices]
    if not unmatched and not missing and ours == theirs:
        return True, f"{len(produced)} atoms"

    def counts(counter):
        return " ".join(f"{element}{counter[element]}" for element in sorted(counter))

    detail = f"talq {counts(ours)}, gemmi {counts(theirs)}"
    if unmatched:
        detail += f"; {len(unmatched)} of talq's atoms not in gemmi's cell (first: {unmatched[0]})"
    if missing:
        detail += f"; {len(missing)} of gemmi's atoms missing (first: {missing[0]} fractional)"
    return False, detail


def absorber_label(path):
    try:
        for block in read_document(path):
            sites = small_structure(block).sites
            if sites:
                return site_label(sites[0])
    except NoReference:
        pass
    # The first word of the first line after the atom-site tags.
    with open(path, errors="replace") as cif:
        in_header = False
        for line in cif:
            words = line.split()
            if not words:
                continue
            if words[0].startswith("_atom_site_"):
                in_header = True
            elif in_header and not words[0].startswith("_"):
                return words[0]
    return "X"


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("label", "compare") or (sys.argv[1] == "compare" and len(sys.argv) < 4):
        print(__doc__.strip())
        return 2
    if sys.argv[1] == "label":
        print(absorber_label(sys.argv[2]))
        return 0
    try:
        equal, detail = compare(sys.argv[2], sys.argv[3])
    except NoReference as reason:
        print(reason)
        return 3
    except Exception as error:  # a talq output this script cannot parse says nothing about the file
        print(f"cannot compare: {error!r}")
        return 3
    print(detail)
    return 0 if equal else 1


if __name__ == "__main__":
    sys.exit(main())
