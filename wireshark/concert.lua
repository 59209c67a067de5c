-- Wireshark dissector for the cash-register-to-terminal link (Concert, serial
-- variant) as Vantelo, concert, concert spy and terminal-simulator capture it:
-- pcapng with the bytes to the terminal on link type USER0, the bytes to the
-- cash register on USER1 (one packet per chunk read or written), and the
-- writer's notes on USER2 (the note's text as the packet).
--
-- A frame may span several packets: it is read across them in packet order on
-- the first pass and shown on the packet of its check byte. A request and its
-- answer are tied together (the request's packet in the answer, the answer's
-- in the request, and the time between them).

local concert = Proto("concert", "Concert cash register to terminal link")

local STX, ETX, EOT, ENQ, ACK, NAK = 0x02, 0x03, 0x04, 0x05, 0x06, 0x15
local control_names = { [STX] = "STX", [ETX] = "ETX", [EOT] = "EOT", [ENQ] = "ENQ",
                        [ACK] = "ACK", [NAK] = "NAK" }
local REQUEST_LENGTH, ANSWER_LENGTH, LONG_ANSWER_LENGTH = 26, 25, 80

local types = { ["0"] = "debit", ["1"] = "credit", ["2"] = "cancellation", ["4"] = "duplicate" }
local statuses = { ["0"] = "accepted", ["7"] = "not completed" }

local f = {
    direction = ProtoField.string("concert.direction", "Direction"),
    control = ProtoField.uint8("concert.control", "Control code", base.HEX, control_names),
    frame = ProtoField.string("concert.frame", "Frame"),
    kind = ProtoField.string("concert.kind", "Message"),
    length = ProtoField.uint8("concert.length", "Message length", base.DEC),
    till = ProtoField.uint8("concert.till", "Till number", base.DEC),
    amount = ProtoField.uint32("concert.amount", "Amount (cents)", base.DEC),
    answer_indicator = ProtoField.string("concert.answer_indicator", "Answer indicator"),
    payment_mode = ProtoField.string("concert.payment_mode", "Payment mode"),
    type = ProtoField.string("concert.type", "Transaction type"),
    currency = ProtoField.string("concert.currency", "Currency"),
    private = ProtoField.string("concert.private", "Private data"),
    status = ProtoField.string("concert.status", "Status"),
    card_field = ProtoField.string("concert.card_field", "Card field (masked in the capture)"),
    check_byte = ProtoField.uint8("concert.check_byte", "Check byte", base.HEX),
    check_good = ProtoField.bool("concert.check_byte.good", "Check byte good"),
    frame_start = ProtoField.framenum("concert.frame_start", "Frame begins in"),
    request_in = ProtoField.framenum("concert.request_in", "Request in", base.NONE,
                                     frametype.REQUEST),
    answer_in = ProtoField.framenum("concert.answer_in", "Answer in", base.NONE,
                                    frametype.RESPONSE),
    answer_time = ProtoField.relative_time("concert.answer_time", "Time since the request"),
    stray = ProtoField.bytes("concert.stray", "Bytes outside frames"),
    note = ProtoField.string("concert.note", "Note"),
    note_kind = ProtoField.string("concert.note.kind", "Note kind"),
}
concert.fields = f

local e = {
    note = ProtoExpert.new("concert.note.rule", "A rule of the link broken",
                           expert.group.SEQUENCE, expert.severity.WARN),
    info = ProtoExpert.new("concert.note.info", "Note of the program that captured",
                           expert.group.COMMENTS_GROUP, expert.severity.CHAT),
    bad_check = ProtoExpert.new("concert.check_byte.bad", "Bad check byte",
                                expert.group.CHECKSUM, expert.severity.ERROR),
    bad_frame = ProtoExpert.new("concert.frame.bad", "Bad frame",
                                expert.group.MALFORMED, expert.severity.ERROR),
    masked = ProtoExpert.new("concert.card_field.masked", "Card field masked in the capture",
                             expert.group.COMMENTS_GROUP, expert.severity.NOTE),
}
concert.experts = { e.note, e.info, e.bad_check, e.bad_frame, e.masked }

-- The kinds of the notes that say a rule was broken (concert spy's names).
local rule_kinds = {
    ["late-ack"] = true, ["frame-resent"] = true, ["char-gap"] = true,
    ["frame-too-long"] = true, ["bad-check-byte"] = true, ["bad-frame"] = true,
    ["enq-unanswered"] = true, ["other-till"] = true, ["other-amount"] = true,
    ["late-answer"] = true, ["eot-missing"] = true, ["line-lost"] = true,
}

local encap_field = Field.new("frame.encap_type")
local comment_field = Field.new("frame.comment")

local TO_TERMINAL, TO_CASH_REGISTER, NOTES = 0, 1, 2
local direction_names = { [TO_TERMINAL] = "cash register to terminal",
                          [TO_CASH_REGISTER] = "terminal to cash register" }

-- First-pass state: the frame under way in each direction, the last request.
local state
-- What the first pass found in each packet: a list of items.
local found
local function reset_state()
    state = { [TO_TERMINAL] = { in_frame = false }, [TO_CASH_REGISTER] = { in_frame = false },
              last_request = nil }
    found = {}
end
reset_state()
concert.init = reset_state

local function direction_of(encap)
    if encap == wtap_encaps.USER0 then return TO_TERMINAL end
    if encap == wtap_encaps.USER1 then return TO_CASH_REGISTER end
    return NOTES
end

local function is_printable(b) return b >= 0x20 and b <= 0x7E end

-- Reads a packet's bytes on the first pass: control codes, frames ended here,
-- stray bytes.
local function scan(bytes, direction, number, when)
    local items = {}
    local s = state[direction]
    local stray = {}
    local function flush_stray()
        if #stray > 0 then
            items[#items + 1] = { what = "stray", bytes = table.concat(stray) }
            stray = {}
        end
    end
    for i = 1, #bytes do
        local b = bytes:byte(i)
        if s.in_frame then
            if s.after_etx then
                s.in_frame = false
                items[#items + 1] = { what = "frame", message = table.concat(s.body),
                                      check = b, start = s.start, complete = true }
            elseif b == ETX then
                s.after_etx = true
            elseif b == STX then
                items[#items + 1] = { what = "frame", message = table.concat(s.body),
                                      start = s.start, complete = false }
                s.body, s.start, s.after_etx = {}, number, false
            else
                s.body[#s.body + 1] = string.char(b)
                if #s.body > LONG_ANSWER_LENGTH then
                    s.in_frame = false
                    items[#items + 1] = { what = "frame", message = table.concat(s.body),
                                          start = s.start, complete = false }
                end
            end
        elseif b == STX then
            flush_stray()
            s.in_frame, s.body, s.start, s.after_etx = true, {}, number, false
        elseif control_names[b] then
            flush_stray()
            items[#items + 1] = { what = "control", byte = b }
        else
            stray[#stray + 1] = string.char(b)
        end
    end
    flush_stray()
    -- Requests and answers tied together.
    for _, item in ipairs(items) do
        if item.what == "frame" and item.complete then
            local len = #item.message
            if direction == TO_TERMINAL and len == REQUEST_LENGTH then
                state.last_request = { number = number, when = when, answer = nil }
                item.request = state.last_request
            elseif direction == TO_CASH_REGISTER and
                   (len == ANSWER_LENGTH or len == LONG_ANSWER_LENGTH) and state.last_request then
                item.request_number = state.last_request.number
                item.request_time = state.last_request.when
                state.last_request.answer = number
            end
        end
    end
    return items
end

local function lrc(message)
    local x = ETX
    for i = 1, #message do x = bit.bxor(x, message:byte(i)) end
    return x
end

local function hex_of(text)
    return (text:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

-- The fields of a message, on a tvb of its own bytes.
local function add_fields(tree, tvb, direction, len)
    local function str(from, count) return tvb(from, count):string() end
    local function number(item_field, from, count)
        local text = str(from, count)
        local value = tonumber(text)
        if text:match("^%d+$") and value then
            tree:add(item_field, tvb(from, count), value)
        else
            tree:add(item_field, tvb(from, count)):append_text(" (not digits: " .. text .. ")")
        end
    end
    if direction == TO_TERMINAL and len == REQUEST_LENGTH then
        tree:add(f.kind, "request")
        number(f.till, 0, 2)
        number(f.amount, 2, 8)
        tree:add(f.answer_indicator, tvb(10, 1))
        tree:add(f.payment_mode, tvb(11, 1))
        tree:add(f.type, tvb(12, 1)):append_text(" (" .. (types[str(12, 1)] or "unknown") .. ")")
        tree:add(f.currency, tvb(13, 3))
        tree:add(f.private, tvb(16, 10))
        return "request: till " .. str(0, 2) .. ", " .. (types[str(12, 1)] or "type " .. str(12, 1)) ..
               ", " .. str(2, 8) .. " cents"
    elseif direction == TO_CASH_REGISTER and (len == ANSWER_LENGTH or len == LONG_ANSWER_LENGTH) then
        tree:add(f.kind, len == ANSWER_LENGTH and "answer" or "long answer")
        number(f.till, 0, 2)
        tree:add(f.status, tvb(2, 1)):append_text(" (" .. (statuses[str(2, 1)] or "not completed") .. ")")
        number(f.amount, 3, 8)
        tree:add(f.payment_mode, tvb(11, 1))
        local rest = 12
        if len == LONG_ANSWER_LENGTH then
            tree:add(f.card_field, tvb(12, 55))
            rest = 67
        end
        tree:add(f.currency, tvb(rest, 3))
        tree:add(f.private, tvb(rest + 3, 10))
        return "answer: till " .. str(0, 2) .. ", " .. (statuses[str(2, 1)] or "status " .. str(2, 1)) ..
               ", " .. str(3, 8) .. " cents"
    end
    tree:add(f.kind, "unknown (" .. len .. " characters)")
    return "frame of " .. len .. " characters"
end

function concert.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "CONCERT"
    local direction = direction_of(encap_field()())
    local tree = root:add(concert, tvb())

    if direction == NOTES then
        local text = tvb():string()
        local kind = text:match("^([%a-]+):")
        tree:add(f.note, tvb(), text)
        if kind then tree:add(f.note_kind, kind) end
        local item = tree:add(f.direction, "note")
        item:set_generated()
        tree:add_proto_expert_info((kind and rule_kinds[kind]) and e.note or e.info, text)
        pinfo.cols.info = "NOTE " .. text
        return
    end

    tree:add(f.direction, direction_names[direction]):set_generated()
    pinfo.cols.src = direction == TO_TERMINAL and "cash register" or "terminal"
    pinfo.cols.dst = direction == TO_TERMINAL and "terminal" or "cash register"

    local items = found[pinfo.number]
    if not pinfo.visited or not items then
        items = scan(tvb():raw(), direction, pinfo.number, pinfo.abs_ts)
        found[pinfo.number] = items
    end
    local comment = comment_field() and tostring(comment_field()()) or ""

    local info = {}
    for _, item in ipairs(items) do
        if item.what == "control" then
            tree:add(f.control, item.byte)
            info[#info + 1] = "<" .. control_names[item.byte] .. ">"
        elseif item.what == "stray" then
            tree:add(f.stray, ByteArray.new(hex_of(item.bytes)))
            info[#info + 1] = #item.bytes .. " stray bytes"
        else
            local message = item.message
            local frame_tvb = ByteArray.new(hex_of(message)):tvb("Message")
            local sub = tree:add(f.frame, message)
            if item.start ~= pinfo.number then
                sub:add(f.frame_start, item.start)
            end
            sub:add(f.length, #message)
            local summary = add_fields(sub, frame_tvb, direction, #message)
            if item.complete then
                sub:add(f.check_byte, item.check)
                local good = lrc(message) == item.check
                -- A masked card field: the writer said how the check byte read
                -- on the frame as sent.
                if comment:find("check byte: good on the frame as sent", 1, true) then
                    good = true
                elseif comment:find("check byte: bad on the frame as sent", 1, true) then
                    good = false
                end
                sub:add(f.check_good, good)
                if not good then
                    sub:add_proto_expert_info(e.bad_check, string.format(
                        "Bad check byte 0x%02x", item.check))
                    summary = summary .. ", bad check byte"
                end
                if #message == LONG_ANSWER_LENGTH and comment:find("card field masked", 1, true) then
                    sub:add_proto_expert_info(e.masked)
                end
            else
                sub:add_proto_expert_info(e.bad_frame, "Frame cut short or too long, no check byte")
                summary = summary .. ", cut short"
            end
            if item.request then
                if item.request.answer then
                    sub:add(f.answer_in, item.request.answer)
                end
            elseif item.request_number then
                sub:add(f.request_in, item.request_number)
                local took = pinfo.abs_ts - item.request_time
                local seconds = math.floor(took)
                sub:add(f.answer_time,
                        NSTime.new(seconds, math.floor((took - seconds) * 1e9 + 0.5)))
            end
            info[#info + 1] = summary
        end
    end
    if #info == 0 then info[1] = "(frame bytes)" end
    pinfo.cols.info = table.concat(info, " ")
end

local encaps = DissectorTable.get("wtap_encap")
encaps:add(wtap_encaps.USER0, concert)
encaps:add(wtap_encaps.USER1, concert)
encaps:add(wtap_encaps.USER2, concert)
