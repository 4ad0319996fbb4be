-- The ext database (section mysql_ext): users, their data mirror, paid goods, activity switches.

-- Users, written elsewhere; the service only adds paid amounts to `money`.
CREATE TABLE IF NOT EXISTS `user` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `money` BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- The MySQL mirror of a user's data: one JSON object text per user.
CREATE TABLE IF NOT EXISTS `user_redis` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL,
  `data` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per paid goods.
CREATE TABLE IF NOT EXISTS `goods_num` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `userid` BIGINT NOT NULL DEFAULT 0,
  `goodstag` VARCHAR(64) NOT NULL DEFAULT '',
  `time` VARCHAR(19) NOT NULL DEFAULT '',
  `date` VARCHAR(10) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_userid_goodstag` (`userid`, `goodstag`),
  KEY `idx_date` (`date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Activity switches, written by the operators; the service reads every column as text, so none
-- holds NULL.
CREATE TABLE IF NOT EXISTS `active_switch` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `title` VARCHAR(255) NOT NULL DEFAULT '',
  `status` VARCHAR(8) NOT NULL DEFAULT '0',
  `active_id` VARCHAR(64) NOT NULL DEFAULT '',
  `open_condition` TEXT NOT NULL DEFAULT '',
  `open_times` TEXT NOT NULL DEFAULT '',
  `begin_show_time` VARCHAR(19) NOT NULL DEFAULT '',
  `end_show_time` VARCHAR(19) NOT NULL DEFAULT '',
  `begin_show_date` VARCHAR(19) NOT NULL DEFAULT '',
  `end_show_date` VARCHAR(19) NOT NULL DEFAULT '',
  `is_debug` VARCHAR(8) NOT NULL DEFAULT '0',
  `sort` VARCHAR(16) NOT NULL DEFAULT '0',
  `istimeoffon` VARCHAR(8) NOT NULL DEFAULT '0',
  `push` VARCHAR(255) NOT NULL DEFAULT '',
  `rule_title` VARCHAR(255) NOT NULL DEFAULT '',
  `rule` TEXT NOT NULL DEFAULT '',
  `grade` VARCHAR(255) NOT NULL DEFAULT '',
  `grade_ratio` VARCHAR(255) NOT NULL DEFAULT '',
  `data` TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_active_id` (`active_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
