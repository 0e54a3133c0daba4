// Reader of the HFS Plus catalog, extents and attributes B-trees: a bulk scan
// of the whole file in 1 MiB pieces (conversion, file order) and a keyed
// search with an iterator along the leaf chain (lookups). Every node is
// checked before a record of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hfs/hfs_vol.h"

// Key comparator over whole keys (key length field included); both keys
// have passed the tree's key check. -1, 0 or 1.
typedef int (*hfs_key_compare_fn)(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen);
// 0 when the key's fixed part and name fit in its bytes.
typedef int (*hfs_key_check_fn)(const uint8_t *key, uint32_t len);

struct hfs_key_order {
    hfs_key_compare_fn compare;
    hfs_key_check_fn check;
};
extern const hfs_key_order hfs_extents_order;
extern const hfs_key_order hfs_catalog_order;    // HFS Plus: case-insensitive names
extern const hfs_key_order hfs_catalogx_order;   // HFSX: binary names
extern const hfs_key_order hfs_attributes_order;

// A record of a node: the key (with its length field) and the data after it.
struct hfs_record {
    const uint8_t *key;
    uint32_t key_len;
    const uint8_t *data;
    uint32_t data_len;
};

struct hfs_btree {
    hfs_stream stream;
    const hfs_key_order *order;
    uint32_t file_id;
    uint32_t total_nodes;
    uint32_t free_nodes;
    uint32_t nodes_in_use;
    uint32_t root_node;
    uint32_t first_leaf_node;
    uint32_t node_size;
    uint32_t leaf_records;
    uint32_t depth;
};

struct hfs_btree_iter {
    hfs_btree *tree;
    uint32_t node;     // 0 before the first read
    uint32_t index;    // next record to hand out
    uint32_t steps;    // nodes followed along the leaf chain
    uint8_t *buf;
};

// Callback of iterations and the scan: set *stop to end early; a non-zero
// result ends the walk with that result.
typedef int (*hfs_record_cb)(void *arg, const hfs_record *rec, int *stop);

int hfs_btree_open(hfs_vol *vol, const hfs_key_order *order, const hfsp_fork_data *fork, uint32_t file_id,
                   hfs_btree **out);
void hfs_btree_free(hfs_btree *tree);

int hfs_btree_iter_create(hfs_btree *tree, hfs_btree_iter **out);
void hfs_btree_iter_free(hfs_btree_iter *it);

// 0 found (rec is the record; the iterator stands after it), 2 not found (the
// iterator stands at the first record after the key), -100 for a damaged
// tree, or a read error. Records point into the iterator's node buffer.
int hfs_btree_search(hfs_btree_iter *it, const uint8_t *key, uint32_t key_len, hfs_record *rec);
// 0, 2 at the end, -100 or a read error.
int hfs_btree_next(hfs_btree_iter *it, hfs_record *rec);
int hfs_btree_iterate(hfs_btree_iter *it, hfs_record_cb cb, void *arg);

// Checks a node's descriptor and record offsets: 0 or -100.
int hfs_node_check(const uint8_t *node, uint32_t node_size);
// Record index of a checked node: 0, 2 when index is not below the count,
// -100 when its key does not fit (key_check may be null).
int hfs_node_record(const uint8_t *node, uint32_t node_size, uint32_t index, hfs_key_check_fn key_check,
                    hfs_record *rec);

// The in-use bits of the tree's nodes from the header's map record and the
// map-node chain: 0 or -100.
int hfs_btree_node_map(hfs_btree *tree, std::vector<uint8_t> *bits);

// Every leaf record of every in-use leaf node, in file order. A damaged
// tree or a failed read ends the conversion (locations 5 and 6).
int hfs_btree_scan_b(hfs_btree *tree, hfs_record_cb cb, void *arg);
// The same walk returning those failures: the error, with *location set to 5
// (read) or 6 (structure); a callback's result comes back as it is.
int hfs_btree_scan(hfs_btree *tree, hfs_record_cb cb, void *arg, int *location);

int hfs_catalog_iterate_from(hfs_vol *vol, const hfsp_catalog_key *key, hfs_record_cb cb, void *arg);
int hfs_extents_iterate(hfs_vol *vol, uint32_t file_id, uint32_t start_block, hfs_record_cb cb, void *arg);
// file_id 0 matches every file.
int hfs_attributes_iterate(hfs_vol *vol, uint32_t file_id, hfs_record_cb cb, void *arg);

// Bytes of a catalog key built by hfs_catalog_key_init.
inline uint32_t hfs_catalog_key_bytes(const hfsp_catalog_key *key)
{
    return 2u + be16(&key->key_length);
}
