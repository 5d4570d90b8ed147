/*
 * Gives the abstract store its virtual destructor, defined out of line.
 */
#include "av/taroavverdictstore.h"

TaroAvVerdictStore::~TaroAvVerdictStore() = default;
