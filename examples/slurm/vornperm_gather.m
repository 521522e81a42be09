function res = vornperm_gather(chunk_dir, K, out_file)
%VORNPERM_GATHER  Merge the K chunk files in CHUNK_DIR into one vornperm result.
%   res = vornperm_gather(chunk_dir, K [, out_file])
%
%   Loads CHUNK_DIR/chunk-0001-of-000K.mat ... and returns vornperm_merge of
%   them: the very result one vornperm call over all rearrangements gives.
%   With OUT_FILE, saves it there as res. When chunk files are missing, it
%   names them and the sbatch command that computes only those, and fails.
  if nargin < 2
    error('vornperm_gather: usage: res = vornperm_gather(chunk_dir, K [, out_file])');
  end
  parts = cell(1, K);
  missing = [];
  for i = 1:K
    name = fullfile(chunk_dir, sprintf('chunk-%04d-of-%04d.mat', i, K));
    if exist(name, 'file')
      s = load(name, 'res');
      parts{i} = s.res;
    else
      missing(end + 1) = i; %#ok<AGROW>
    end
  end
  if ~isempty(missing)
    list = sprintf('%d,', missing);
    error('vornperm_gather: %d of %d chunks missing: %s. Compute only those with: sbatch --array=%s vornperm_array.sbatch', ...
          numel(missing), K, list(1:end - 1), list(1:end - 1));
  end
  res = vornperm_merge(parts);
  if nargin >= 3 && ~isempty(out_file)
    save(out_file, 'res', '-v7');
    fprintf('merged %d chunks (%d rearrangements) into %s\n', K, res.n_perm, out_file);
  end
end
