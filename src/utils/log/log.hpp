#pragma once
// The structured logger: levels, attributes, handlers, writers.
#include "utils/log/handler.hpp"
#include "utils/log/json_handler.hpp"
#include "utils/log/level.hpp"
#include "utils/log/logger.hpp"
#include "utils/log/multi_logger.hpp"
#include "utils/log/raw_json_logger.hpp"
#include "utils/log/request_id.hpp"
#include "utils/log/rotate_writer.hpp"
#include "utils/log/value.hpp"
#include "utils/log/writer.hpp"
#include "utils/log/marshal.hpp"
